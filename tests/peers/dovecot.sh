#!/usr/bin/env bash
# Writes the configuration of a private Dovecot (IMAP on implicit TLS and POP3S on loopback) into
# DIR and then becomes that Dovecot in the foreground, so the caller's child is Dovecot itself and
# can be stopped by its pid. Nothing under /etc/dovecot is read.
#   users: alice / alice-pw, bob / bob-pw
#   folders: INBOX and the special-use folders Drafts, Sent, Trash, Junk, Archive
# Usage: dovecot.sh DIR IMAPS_PORT POP3S_PORT CERT_DIR     (CERT_DIR from make-test-ca.sh)
set -euo pipefail
dir=${1:?usage: dovecot.sh DIR IMAPS_PORT POP3S_PORT CERT_DIR}
imaps=${2:?}
pop3s=${3:?}
certs=${4:?}
mkdir -p "$dir/run" "$dir/state" "$dir/mail"
# The login and auth processes run as dovenull/dovecot and must be able to enter the directories.
p=$dir
while [ "$p" != "/" ] && [ -n "$p" ]; do
  case "$p" in /tmp/*|/tmp) chmod a+x "$p" 2>/dev/null || true ;; esac
  p=$(dirname "$p")
done
chmod 0755 "$dir" "$dir/run" "$dir/state"
chown nobody:nogroup "$dir/mail"
cat > "$dir/passwd" <<'PW'
alice:{PLAIN}alice-pw::::::
bob:{PLAIN}bob-pw::::::
PW
chmod 0644 "$dir/passwd"
cat > "$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
listen = 127.0.0.1
protocols = imap pop3
default_login_user = dovenull
default_internal_user = dovecot
default_internal_group = dovecot
mail_uid = nobody
mail_gid = nogroup
first_valid_uid = 1
first_valid_gid = 1
ssl = required
ssl_cert = <$certs/chain.pem
ssl_key = <$certs/server.key
disable_plaintext_auth = yes
auth_mechanisms = plain login
mail_location = maildir:~/Maildir
mail_max_userip_connections = 100
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $dir/passwd
}
userdb {
  driver = static
  args = home=$dir/mail/%n
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = $imaps
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    port = 0
  }
  inet_listener pop3s {
    port = $pop3s
    ssl = yes
  }
}
CONF
exec dovecot -F -c "$dir/dovecot.conf"
