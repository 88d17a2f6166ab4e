# The relay Worker on one's own machine, in workerd (Cloudflare's runtime).
#   ZAFRELA_PAIRING_KEY=... ZAFRELA_ADMIN_TOKEN=... \
#     npx workerd serve home/relay.capnp --directory-path storage=/var/lib/zafrela-relay
# run in relay/ after `node ../phone/build.mjs` (the phone app, served from ../phone/dist).
# It listens on 127.0.0.1:8787 in plain HTTP: put a TLS proxy in front.
using Workerd = import "/workerd/workerd.capnp";

const config :Workerd.Config = (
  services = [
    (name = "relay", worker = .relay),
    # Overridden with --directory-path storage=FOLDER; the folder must exist.
    (name = "storage", disk = (path = "/var/lib/zafrela-relay", writable = true)),
    # The phone app's files, read-only; relative to the folder workerd runs in
    # (--directory-path app=FOLDER overrides it).
    (name = "app", disk = (path = "../phone/dist")),
  ],
  sockets = [
    (name = "http", address = "127.0.0.1:8787", http = (), service = "relay"),
  ],
);

const relay :Workerd.Worker = (
  modules = [
    (name = "index.js", esModule = embed "../src/index.js"),
  ],
  compatibilityDate = "2026-04-20",
  bindings = [
    (name = "VAULTS", durableObjectNamespace = "PairingVault"),
    (name = "REGISTRY", durableObjectNamespace = "PairingRegistry"),
    (name = "PAIRING_KEY", fromEnvironment = "ZAFRELA_PAIRING_KEY"),
    (name = "ADMIN_TOKEN", fromEnvironment = "ZAFRELA_ADMIN_TOKEN"),
    (name = "ASSETS", service = "app"),
  ],
  durableObjectNamespaces = [
    (className = "PairingVault", uniqueKey = "zafrela-relay-pairing-vault", enableSql = true),
    (className = "PairingRegistry", uniqueKey = "zafrela-relay-pairing-registry", enableSql = true),
  ],
  durableObjectStorage = (localDisk = "storage"),
);
