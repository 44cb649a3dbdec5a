#!/usr/bin/env bash
# Makes a throw-away test CA and a server certificate signed by it in DIR:
#   ca.pem ca.key      the CA (EC P-256), to be passed to the code under test as trust anchor
#   server.pem server.key   the server certificate (SAN DNS:localhost, IP:127.0.0.1, IP:::1)
#   chain.pem          server certificate followed by the CA, for servers
# Usage: make-test-ca.sh DIR
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout ca.key -out ca.pem -days 3 -subj "/CN=Dravenor Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
  -days 3 -extfile server.ext -out server.pem 2>/dev/null
cat server.pem ca.pem > chain.pem
rm -f server.csr server.ext
# Servers running as unprivileged users (Dovecot's login processes) read these through the master,
# which runs as root; the test process itself reads them too.
chmod 0644 ca.pem server.pem chain.pem
chmod 0600 ca.key server.key
