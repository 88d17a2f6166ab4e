# The home relay serving HTTPS itself: the same Worker, storage and app as
# relay.capnp, on a TLS socket. The certificate (its chain, leaf first) and
# its private key are read from home/tls/ when workerd starts:
#   ZAFRELA_PAIRING_KEY=... ZAFRELA_ADMIN_TOKEN=... \
#     npx workerd serve home/relay-tls.capnp --directory-path storage=/var/lib/zafrela-relay
# run in relay/ after `node ../phone/build.mjs`. It listens on port 8443 of
# every address (--socket-addr https=ADDRESS:PORT picks another).
using Workerd = import "/workerd/workerd.capnp";
using Home = import "relay.capnp";

const config :Workerd.Config = (
  services = [
    (name = "relay", worker = Home.relay),
    (name = "storage", disk = (path = "/var/lib/zafrela-relay", writable = true)),
    (name = "app", disk = (path = "../phone/dist")),
  ],
  sockets = [
    (name = "https", address = "*:8443", service = "relay",
     https = (options = (), tlsOptions = (keypair = (
       privateKey = embed "tls/key.pem",
       certificateChain = embed "tls/cert.pem")))),
  ],
);
