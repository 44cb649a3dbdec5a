// The test peers themselves: what the protocol tests of every module rely on.
#include <gtest/gtest.h>

#include "peers/peers.hpp"

namespace dravenor::test_peers {
namespace {

TEST(Peers, DovecotSeedingHelpers) {
    // The shared Dovecot peer comes back as a result; when it fails, its error text is printed
    // before the test stops.
    auto dovecot = Dovecot::shared();
    ASSERT_TRUE(dovecot) << dovecot.error();
    Dovecot& d = *dovecot.value();
    // Clearing first means the counts below start from zero, whatever earlier tests saved for bob.
    ASSERT_TRUE(d.clear("bob").ok());
    const std::string raw = "From: a@example.org\r\nSubject: seed\r\n\r\nbody\r\n";
    for (const char* mailbox : {"INBOX", "Sent", "Archive"}) {
        SCOPED_TRACE(mailbox);
        Status saved = d.save("bob", mailbox, raw);
        ASSERT_TRUE(saved) << saved.error();
        // A count of exactly one after a single save shows that clear emptied every mailbox it
        // touched.
        EXPECT_EQ(d.count("bob", mailbox).value(), 1u);
    }
    Status flagged = d.flags_add("bob", "INBOX", "\\Seen $label1", {"uid", "1"});
    ASSERT_TRUE(flagged) << flagged.error();
    auto flags = d.doveadm({"fetch", "-u", "bob", "flags", "mailbox", "INBOX", "all"});
    ASSERT_TRUE(flags) << flags.error();
    EXPECT_NE(flags->find("\\Seen"), std::string::npos) << *flags;
    EXPECT_NE(flags->find("$label1"), std::string::npos) << *flags;
    auto special = d.doveadm({"mailbox", "list", "-u", "bob"});
    ASSERT_TRUE(special) << special.error();
    // Each special mailbox must already appear in the listing, including ones never saved to here.
    for (const char* name : {"Drafts", "Sent", "Trash", "Junk", "Archive"}) {
        EXPECT_NE(special->find(name), std::string::npos) << name;
    }
    ASSERT_TRUE(d.clear("bob").ok());
    EXPECT_EQ(d.count("bob", "Sent").value(), 0u);
}

TEST(Peers, ReadyProcessReportsItsPort) {
    // The child binds port 0, so the system picks a free port, and then prints READY with that
    // port for start to read.
    auto peer = ReadyProcess::start({"/usr/bin/python3", "-c",
                                     "import socket, sys, time\n"
                                     "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                                     "print('READY', s.getsockname()[1], flush=True)\n"
                                     "time.sleep(30)\n"});
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_NE(peer.value()->port, 0);
    EXPECT_TRUE(is_listening(peer.value()->port));
    pid_t pid = peer.value()->child.pid();
    // Destroying the peer must end the child; kill with signal 0 then finds no such process.
    peer.value().reset();
    EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
}

}  // namespace
}  // namespace dravenor::test_peers
