// Runs in the page's own world at document_start, before any page script,
// so it holds the browser's original navigator.credentials.create and get.
// Public-key requests go in their JSON form to Zafrela (through content.js
// and the service worker); the answer comes back as a PublicKeyCredential.
// When Zafrela has no passkey for the site, or is not running, the browser's
// own handling takes the request as if Zafrela were not there.
(() => {
    'use strict';

    if (!window.isSecureContext || typeof PublicKeyCredential !== 'function' || !window.CredentialsContainer)
        return;

    const TAG = 'zafrela-passkey-v1';
    const ERROR_NAMES = new Set(['NotAllowedError', 'InvalidStateError', 'SecurityError', 'NotSupportedError']);
    const container = CredentialsContainer.prototype;
    const originalCreate = container.create;
    const originalGet = container.get;
    const { defineProperty, create: objectCreate, freeze } = Object;
    const postMessage = window.postMessage.bind(window);
    const Channel = MessageChannel;
    const Bytes = Uint8Array;
    const isView = ArrayBuffer.isView;
    const toBase64 = btoa;
    const fromBase64 = atob;
    const parse = JSON.parse;
    const stringify = JSON.stringify;

    function bytesOf(source, what) {
        if (source instanceof ArrayBuffer)
            return new Bytes(source.slice(0));
        if (isView(source))
            return new Bytes(source.buffer.slice(source.byteOffset, source.byteOffset + source.byteLength));
        throw new TypeError(what + ' debe ser un BufferSource.');
    }

    function base64url(source, what) {
        const bytes = bytesOf(source, what);
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000)
            text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return toBase64(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    }

    function buffer(text) {
        if (typeof text !== 'string')
            throw new TypeError('Respuesta de Zafrela no válida.');
        const binary = fromBase64(text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4));
        const bytes = new Bytes(binary.length);
        for (let i = 0; i < binary.length; ++i)
            bytes[i] = binary.charCodeAt(i);
        return bytes.buffer;
    }

    // Only members that are present, as a browser's JSON form leaves out
    // what the page did not give.
    function pick(object, convert) {
        const out = {};
        for (const [key, value] of Object.entries(convert)) {
            if (object[key] !== undefined)
                out[key] = value(object[key]);
        }
        return out;
    }

    // Extensions may carry byte values anywhere (prf, largeBlob): bytes
    // become base64url, everything else stays as it is.
    function extensionsJSON(value) {
        if (value instanceof ArrayBuffer || isView(value))
            return base64url(value, 'extensions');
        if (Array.isArray(value))
            return value.map(extensionsJSON);
        if (value && typeof value === 'object') {
            const out = {};
            for (const [key, item] of Object.entries(value))
                out[key] = extensionsJSON(item);
            return out;
        }
        return value;
    }

    const text = String;
    const number = Number;
    const texts = (list) => Array.from(list, String);
    const descriptors = (list) => Array.from(list, (item) => pick(item, {
        type: text, id: (id) => base64url(id, 'id'), transports: texts,
    }));

    function creationJSON(options) {
        if (!options.user || !options.rp)
            throw new TypeError('Faltan rp o user en las opciones de la clave de acceso.');
        return pick(options, {
            rp: (rp) => pick(rp, { id: text, name: text }),
            user: (user) => pick(user, { id: (id) => base64url(id, 'user.id'), name: text, displayName: text }),
            challenge: (challenge) => base64url(challenge, 'challenge'),
            pubKeyCredParams: (list) => Array.from(list, (item) => ({ type: text(item.type), alg: Math.trunc(number(item.alg)) })),
            timeout: number,
            excludeCredentials: descriptors,
            authenticatorSelection: (selection) => pick(selection, {
                authenticatorAttachment: text, residentKey: text, requireResidentKey: Boolean, userVerification: text,
            }),
            hints: texts,
            attestation: text,
            attestationFormats: texts,
            extensions: extensionsJSON,
        });
    }

    function requestJSON(options) {
        return pick(options, {
            challenge: (challenge) => base64url(challenge, 'challenge'),
            timeout: number,
            rpId: text,
            allowCredentials: descriptors,
            userVerification: text,
            hints: texts,
            extensions: extensionsJSON,
        });
    }

    function hide(object, members) {
        for (const [key, value] of Object.entries(members))
            defineProperty(object, key, { value, enumerable: false, configurable: true, writable: false });
        return object;
    }

    // An object of the browser's own credential classes, so instanceof and
    // the usual members work as for any authenticator.
    function credentialFrom(json, creating) {
        const copy = () => parse(stringify(json));
        const answer = json.response;
        const common = { clientDataJSON: buffer(answer.clientDataJSON) };
        let response;
        if (creating) {
            const transports = freeze(texts(answer.transports ?? []));
            const publicKey = answer.publicKey === undefined ? null : buffer(answer.publicKey);
            const authenticatorData = buffer(answer.authenticatorData);
            response = hide(objectCreate(AuthenticatorAttestationResponse.prototype), {
                ...common,
                attestationObject: buffer(answer.attestationObject),
                getTransports: () => [...transports],
                getAuthenticatorData: () => authenticatorData.slice(0),
                getPublicKey: () => (publicKey ? publicKey.slice(0) : null),
                getPublicKeyAlgorithm: () => number(answer.publicKeyAlgorithm),
                toJSON: () => copy().response,
            });
        } else {
            response = hide(objectCreate(AuthenticatorAssertionResponse.prototype), {
                ...common,
                authenticatorData: buffer(answer.authenticatorData),
                signature: buffer(answer.signature),
                userHandle: answer.userHandle ? buffer(answer.userHandle) : null,
                toJSON: () => copy().response,
            });
        }
        return hide(objectCreate(PublicKeyCredential.prototype), {
            id: text(json.id),
            rawId: buffer(json.rawId ?? json.id),
            type: 'public-key',
            authenticatorAttachment: json.authenticatorAttachment ?? null,
            response,
            getClientExtensionResults: () => copy().clientExtensionResults ?? {},
            toJSON: copy,
        });
    }

    function abortReason(signal) {
        return signal.reason ?? new DOMException('La solicitud se canceló.', 'AbortError');
    }

    function askZafrela(op, json, signal) {
        return new Promise((resolve, reject) => {
            const channel = new Channel();
            let settled = false;
            const onAbort = () => {
                if (settled)
                    return;
                settled = true;
                channel.port1.postMessage({ type: 'cancel' });
                reject(abortReason(signal));
            };
            channel.port1.onmessage = (event) => {
                if (settled)
                    return;
                settled = true;
                signal?.removeEventListener('abort', onAbort);
                resolve(event.data);
            };
            signal?.addEventListener('abort', onAbort);
            postMessage({ [TAG]: 'request', op, options: json }, location.origin, [channel.port2]);
        });
    }

    async function viaZafrela(op, options, fallback) {
        const signal = options.signal;
        if (signal?.aborted)
            throw abortReason(signal);
        const creating = op === 'passkey_create';
        const json = creating ? creationJSON(options.publicKey) : requestJSON(options.publicKey);
        const reply = await askZafrela(op, json, signal);
        if (reply?.ok && reply.response)
            return credentialFrom(reply.response, creating);
        if (reply?.fallback)
            return fallback();
        const name = ERROR_NAMES.has(reply?.name) ? reply.name : 'NotAllowedError';
        throw new DOMException(typeof reply?.error === 'string' ? reply.error : 'Solicitud rechazada.', name);
    }

    container.create = function create(options) {
        if (!options || typeof options !== 'object' || !options.publicKey)
            return originalCreate.apply(this, arguments);
        const args = arguments;
        return viaZafrela('passkey_create', options, () => originalCreate.apply(this, args));
    };

    container.get = function get(options) {
        // Conditional requests come with the page load, not from the user:
        // they stay with the browser's own autofill.
        if (!options || typeof options !== 'object' || !options.publicKey || options.mediation === 'conditional')
            return originalGet.apply(this, arguments);
        const args = arguments;
        return viaZafrela('passkey_get', options, () => originalGet.apply(this, args));
    };
})();
