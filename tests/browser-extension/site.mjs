// The local HTTPS test site: login pages (plain, added after load, in a
// closed shadow root), pages that try to trick a fill, and a relying party
// built on @simplewebauthn/server.
import https from 'node:https';
import {
    generateAuthenticationOptions,
    generateRegistrationOptions,
    verifyAuthenticationResponse,
    verifyRegistrationResponse,
} from '@simplewebauthn/server';

const FORM = `<form action="/entrar" method="post">
  <label>Usuario <input name="usuario" autocomplete="username"></label>
  <label>Contraseña <input name="clave" type="password" autocomplete="current-password"></label>
  <button>Entrar</button>
</form>`;

const page = (body, style = '') => `<!DOCTYPE html><html lang="es"><head><meta charset="utf-8">
<title>Prueba</title><style>input{width:220px;height:24px;display:block;margin:8px}${style}</style></head>
<body>${body}</body></html>`;

const PASSKEY_PAGE = `<p>Claves de acceso</p><script>
const enc = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer))).replace(/\\+/g, '-').replace(/\\//g, '_').replace(/=+$/, '');
const dec = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
const post = async (url, body) => (await fetch(url, { method: 'POST', body: JSON.stringify(body ?? {}) })).json();
const failure = (error) => ({ failed: error.name, message: error.message });

// Serialised by hand from the ArrayBuffers and methods, as sites do.
// again: as a site that forgot the passkey it had, which excludes nothing.
window.registrar = async ({ again = false } = {}) => {
  const options = await post('/registro/opciones', { again });
  const publicKey = { ...options, challenge: dec(options.challenge), user: { ...options.user, id: dec(options.user.id) },
    excludeCredentials: options.excludeCredentials.map((c) => ({ ...c, id: dec(c.id) })) };
  let credential;
  try { credential = await navigator.credentials.create({ publicKey }); } catch (error) { return failure(error); }
  const r = credential.response;
  const body = { id: credential.id, rawId: enc(credential.rawId), type: credential.type,
    authenticatorAttachment: credential.authenticatorAttachment, clientExtensionResults: credential.getClientExtensionResults(),
    response: { clientDataJSON: enc(r.clientDataJSON), attestationObject: enc(r.attestationObject), transports: r.getTransports(),
      publicKey: enc(r.getPublicKey()), publicKeyAlgorithm: r.getPublicKeyAlgorithm(), authenticatorData: enc(r.getAuthenticatorData()) } };
  const shape = credential instanceof PublicKeyCredential && r instanceof AuthenticatorAttestationResponse
    && credential.rawId instanceof ArrayBuffer && JSON.stringify(credential.toJSON().response.attestationObject) === JSON.stringify(body.response.attestationObject);
  return { ...(await post('/registro/verificar', body)), shape };
};

window.entrar = async ({ abortAfter, rpId } = {}) => {
  const options = await post('/entrada/opciones', { rpId });
  const publicKey = { ...options, challenge: dec(options.challenge), allowCredentials: (options.allowCredentials ?? []).map((c) => ({ ...c, id: dec(c.id) })) };
  const controller = new AbortController();
  if (abortAfter !== undefined) setTimeout(() => controller.abort(), abortAfter);
  let credential;
  try { credential = await navigator.credentials.get({ publicKey, signal: controller.signal }); } catch (error) { return failure(error); }
  const r = credential.response;
  const body = { id: credential.id, rawId: enc(credential.rawId), type: credential.type, clientExtensionResults: credential.getClientExtensionResults(),
    response: { clientDataJSON: enc(r.clientDataJSON), authenticatorData: enc(r.authenticatorData), signature: enc(r.signature),
      userHandle: r.userHandle && enc(r.userHandle) } };
  const ours = Object.getOwnPropertyNames(credential).length > 0;
  const shape = credential instanceof PublicKeyCredential && r instanceof AuthenticatorAssertionResponse;
  if (rpId) return { id: credential.id, ours, shape };
  return { ...(await post('/entrada/verificar', body)), shape, ours };
};
</script>`;

function pages(origin) {
    return {
        '/login': page(`<div id="sitio"></div><script>
setTimeout(() => { document.getElementById('sitio').innerHTML = ${JSON.stringify(FORM)}; }, 200);</script>`),
        '/sombra': page(`<acceso-zafrela></acceso-zafrela><script>
customElements.define('acceso-zafrela', class extends HTMLElement { constructor() { super();
  const root = this.attachShadow({ mode: 'closed' });
  root.innerHTML = '<style>input{width:220px;height:24px;display:block}</style>' + ${JSON.stringify(FORM)};
  window.sombra = root; } });</script>`),
        '/entrar': page('<p>Bienvenida</p>'),
        '/paso': page(`<form action="/entrar"><input name="usuario" autocomplete="username"><button>Siguiente</button></form>`),
        '/invisible': page(`<div style="opacity:0">${FORM}</div>`),
        '/transparente': page(FORM, 'body{opacity:0}'),
        '/oculto': page(`<div style="position:absolute;left:-5000px">${FORM}</div>`),
        '/marco': page(`<p>Sin formulario aquí</p><iframe src="${origin.other}/login-inmediato" width="400" height="300"></iframe>`),
        '/cubierto': page(`${FORM}<iframe src="${origin.other}/vacio" style="position:fixed;inset:0;width:100%;height:100%;border:0;opacity:1"></iframe>`),
        '/login-inmediato': page(FORM),
        '/vacio': page('', 'body{background:#fff}'),
        '/passkey': page(PASSKEY_PAGE),
        '/app': page(`<div id="app"><input id="u" autocomplete="username"><input id="p" type="password">
<button id="ver" type="button">Mostrar</button><button id="ir">Iniciar sesión</button></div><p id="hola"></p><script>
document.getElementById('ir').onclick = () => { document.getElementById('hola').textContent = 'Hola'; };</script>`),
    };
}

export async function startSite({ key, cert, port = 0, rpID, rpName = 'Prueba' }) {
    const state = { registration: null, authentication: null, credential: null, other: '' };
    let origin;
    const server = https.createServer({ key, cert }, async (request, response) => {
        const url = new URL(request.url, 'https://localhost');
        const host = request.headers.host;
        const here = 'https://' + host;
        let body = '';
        for await (const chunk of request)
            body += chunk;
        const json = (value, status = 200) => {
            response.writeHead(status, { 'content-type': 'application/json' });
            response.end(JSON.stringify(value));
        };
        try {
            if (url.pathname === '/registro/opciones') {
                const { again } = JSON.parse(body || '{}');
                state.registration = await generateRegistrationOptions({
                    rpName, rpID, userName: 'ana@ejemplo.es', userDisplayName: 'Ana',
                    userID: new TextEncoder().encode('usuaria-ana'), attestationType: 'none',
                    authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
                    excludeCredentials: state.credential && !again ? [{ id: state.credential.id }] : [],
                });
                return json(state.registration);
            }
            if (url.pathname === '/registro/verificar') {
                const result = await verifyRegistrationResponse({
                    response: JSON.parse(body), expectedChallenge: state.registration.challenge,
                    expectedOrigin: here, expectedRPID: rpID, requireUserVerification: true,
                });
                if (result.verified)
                    state.credential = result.registrationInfo.credential;
                return json({ verified: result.verified });
            }
            if (url.pathname === '/entrada/opciones') {
                const { rpId } = JSON.parse(body || '{}');
                state.authentication = await generateAuthenticationOptions({
                    rpID: rpId ?? rpID, userVerification: 'required',
                    allowCredentials: !rpId && state.credential ? [{ id: state.credential.id }] : [],
                });
                return json(state.authentication);
            }
            if (url.pathname === '/entrada/verificar') {
                const result = await verifyAuthenticationResponse({
                    response: JSON.parse(body), expectedChallenge: state.authentication.challenge,
                    expectedOrigin: here, expectedRPID: rpID, credential: state.credential, requireUserVerification: true,
                });
                return json({ verified: result.verified });
            }
        } catch (error) {
            return json({ verified: false, error: String(error.message ?? error) });
        }
        const html = pages({ other: state.other })[url.pathname];
        response.writeHead(html ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
        response.end(html ?? 'no');
    });
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    origin = server.address().port;
    return { server, port: origin, state };
}
