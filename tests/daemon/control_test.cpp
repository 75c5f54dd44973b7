// The control socket's reader and who may drive the port through it.
#include "daemon/control.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using vantrelod::ControlRequest;

TEST(ControlLines, EachRequestReadsAsWrittenAndAnythingElseSaysWhy) {
    struct Case {
        const char* line;
        ControlRequest::Kind kind;
        unsigned value = 0; // the base of HELLO, the byte of LATCH
        const char* program = "";
    };
    const Case cases[] = {
        {"HELLO 0x378 vantrelo", ControlRequest::Hello, 0x378, "vantrelo"},
        {"HELLO 0x3bc vantrelo-relay", ControlRequest::Hello, 0x3bc, "vantrelo-relay"},
        {"LATCH 0x05", ControlRequest::Latch, 0x05},
        {"DATA 0xa5", ControlRequest::Data, 0xa5},
        {"DATA 0x100", ControlRequest::Bad},
        {"LATCH 0xFF", ControlRequest::Latch, 0xff},
        {"LATCH 0x0", ControlRequest::Latch, 0x00},
        {"READ", ControlRequest::Read},
        {"WHO", ControlRequest::Who},
        // A name is one printable word: it goes into the log.
        {"HELLO 0x378 two words", ControlRequest::Bad},
        {"HELLO 0x378 ", ControlRequest::Bad},
        {"HELLO 0x378", ControlRequest::Bad},
        {"HELLO 0x378 \x1b[31mred", ControlRequest::Bad},
        {"HELLO 0x378 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ControlRequest::Bad}, // 33
        {"HELLO 888 vantrelo", ControlRequest::Bad},
        {"HELLO 0x12345 vantrelo", ControlRequest::Bad},
        {"LATCH 0x100", ControlRequest::Bad},
        {"LATCH 5", ControlRequest::Bad},
        {"LATCH 0x5g", ControlRequest::Bad},
        {"LATCH", ControlRequest::Bad},
        {"READ ", ControlRequest::Bad},
        {"read", ControlRequest::Bad},
        {"", ControlRequest::Bad},
        {"LATCH 0x05\r", ControlRequest::Bad},
    };
    for (const Case& c : cases) {
        const ControlRequest r = vantrelod::parseControlLine(c.line);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        if (c.kind == ControlRequest::Bad) {
            EXPECT_FALSE(r.why.empty()) << c.line;
        } else if (c.kind == ControlRequest::Hello) {
            EXPECT_EQ(r.base, c.value) << c.line;
            EXPECT_EQ(r.program, c.program) << c.line;
        } else if (c.kind == ControlRequest::Latch || c.kind == ControlRequest::Data) {
            EXPECT_EQ(r.byte, c.value) << c.line;
        }
    }
    // What a stranger wrote comes back escaped, never raw.
    EXPECT_EQ(vantrelod::parseControlLine("DROP\x1b[2J").why, "unknown request 'DROP\\x1b[2J'");
}

// The trust of the port's device: root, the service's user, and whoever its
// owner, group and mode let open it for reading and writing.
TEST(ControlPeers, MayDriveWhoMayOpenThePort) {
    constexpr uid_t kService = 105;
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        vantrelod::Peer peer;
        bool may;
    };
    const gid_t lp = 7;
    const Case cases[] = {
        // /dev/parport0: root:lp 0660.
        {0660, 0, lp, {42, 1000, 1000, {24, lp}}, true},  // in lp by a supplementary group
        {0660, 0, lp, {42, 1000, lp, {}}, true},          // lp as the primary group
        {0660, 0, lp, {42, 1000, 1000, {24, 27}}, false}, // not in lp
        {0660, 0, lp, {42, 0, 0, {}}, true},              // root
        {0660, 0, lp, {42, kService, 999, {}}, true},     // the service's own user
        {0640, 0, lp, {42, 1000, lp, {}}, false},         // lp may only read
        // The virtual box: the user's own file, 0600.
        {0600, 1000, 1000, {42, 1000, 1000, {}}, true},
        {0600, 1000, 1000, {42, 1001, 1000, {1000}}, false}, // the group may not
        {0606, 1000, 1000, {42, 1001, 1001, {}}, true},      // others may
    };
    for (const Case& c : cases) {
        struct stat st {};
        st.st_mode = S_IFCHR | c.mode;
        st.st_uid = c.owner;
        st.st_gid = c.group;
        std::string why;
        EXPECT_EQ(vantrelod::mayDrive(st, c.peer, kService, &why), c.may)
            << "mode " << std::oct << c.mode << std::dec << " uid " << c.peer.uid;
        if (!c.may) {
            EXPECT_NE(why.find("uid " + std::to_string(c.peer.uid) + " may not drive"),
                      std::string::npos)
                << why;
        }
    }
}

} // namespace
