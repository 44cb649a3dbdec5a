#!/bin/sh
# Regenerates the GnuPG-made keys and messages of the pgp tests. Run it by hand; the tests only
# read its output. The key ids that pgp_test.cpp names change with every run.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'gpgconf --kill all; rm -rf "$GNUPGHOME"' EXIT
g() { gpg --batch --quiet --yes --pinentry-mode loopback --passphrase '' "$@"; }
fpr() { gpg --batch --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'; }

# The account key the messages below are encrypted to, unprotected.
g --quick-gen-key 'Empfang <empfang@example.org>' ed25519 cert,sign never
r=$(fpr empfang@example.org)
g --quick-add-key "$r" cv25519 encr never
g --armor --export "$r" > "$out/recipient.pub.asc"
g --armor --export-secret-keys "$r" > "$out/recipient.sec.asc"
g --armor --export-secret-subkeys "$r" > "$out/recipient-subkeys.sec.asc"

# A signer the account does not know.
g --quick-gen-key 'Fremd <fremd@example.org>' ed25519 cert,sign never
f=$(fpr fremd@example.org)
g --quick-add-key "$f" cv25519 encr never

# The same kind of key, protected by a passphrase.
gpg --batch --quiet --pinentry-mode loopback --passphrase geheim \
    --quick-gen-key 'Geschützt <geschuetzt@example.org>' ed25519 cert,sign never
p=$(fpr geschuetzt@example.org)
gpg --batch --quiet --pinentry-mode loopback --passphrase geheim --quick-add-key "$p" cv25519 encr never
g --armor --export "$p" > "$out/protected.pub.asc"
gpg --batch --quiet --pinentry-mode loopback --passphrase geheim --armor --export-secret-keys "$p" \
    > "$out/protected.sec.asc"

# Subkeys in this order: sign only, encrypt (older), encrypt (newer, librnp's own pick).
g --faked-system-time 20240101T000000 --quick-gen-key 'Reihe <reihe@example.org>' ed25519 cert never
s=$(fpr reihe@example.org)
g --faked-system-time 20240101T000100 --quick-add-key "$s" ed25519 sign never
g --faked-system-time 20240101T000200 --quick-add-key "$s" cv25519 encr never
g --faked-system-time 20240101T000300 --quick-add-key "$s" cv25519 encr never
g --armor --export "$s" > "$out/sign-first.pub.asc"
g --armor --export-secret-keys "$s" > "$out/sign-first.sec.asc"

# No subkey at all.
g --quick-gen-key 'Nackt <nackt@example.org>' ed25519 cert,sign never
g --armor --export nackt@example.org > "$out/bare.pub.asc"

# A primary key that may encrypt, with subkeys for signing and authentication only.
g --quick-gen-key 'Haupt <haupt@example.org>' rsa2048 cert,sign,encr never
h=$(fpr haupt@example.org)
g --quick-add-key "$h" ed25519 sign never
g --quick-add-key "$h" ed25519 auth never
g --armor --export "$h" > "$out/encrypting-primary.pub.asc"

# Two certificates in one block: the account key first, the stranger second.
g --armor --export "$r" "$f" > "$out/two-certs.pub.asc"

# Messages to the account key.
printf 'Geheimer Gruß\n' > "$GNUPGHOME/plain.txt"
printf 'Gr\374\337e\n' > "$GNUPGHOME/latin1.txt"
enc="--trust-model always --armor --recipient $r"
g $enc --local-user "$f" --sign --encrypt --output "$out/signed-encrypted.asc" "$GNUPGHOME/plain.txt"
g $enc --compress-algo none --encrypt --output "$out/uncompressed.asc" "$GNUPGHOME/plain.txt"
g $enc --encrypt --output "$out/latin1.asc" "$GNUPGHOME/latin1.txt"
g $enc --rfc2440 --encrypt --output "$out/no-mdc.asc" "$GNUPGHOME/plain.txt"
g --trust-model always --armor --recipient "$f" --encrypt --output "$out/to-stranger.asc" "$GNUPGHOME/plain.txt"
g --armor --compress-algo none --store --output "$out/literal-only.asc" "$GNUPGHOME/plain.txt"
g --armor --local-user "$r" --sign --output "$out/signed-by-recipient.asc" "$GNUPGHOME/plain.txt"
g --armor --local-user "$f" --sign --output "$out/signed-by-stranger.asc" "$GNUPGHOME/plain.txt"
gpg --batch --quiet --yes --pinentry-mode loopback --passphrase geheim --armor --symmetric --output "$out/symmetric.asc" "$GNUPGHOME/plain.txt"
gpg --batch --with-colons --list-keys --with-subkey-fingerprints > "$out/keys.txt"
