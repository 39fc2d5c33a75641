/*
 * Covers the way from a service name typed with a node to the ssh command line that reaches it.
 * The name is split into node and service, the node name is checked, its entries in the [Network]
 * section are gathered into a settings object, and that object is turned into an argument list.
 * The tests call these steps one by one on literal input and start no ssh.
 */
#include "NodeSettings.h"

#include <gtest/gtest.h>

using namespace win16;
using namespace win16::net;

namespace {

TEST(NodeSettings, ServiceNamesWithANode)
{
    struct Case {
        const char* service;
        bool routed;
        const char* node;
        const char* name;
    };
    // Each doubled backslash is one character, so the first row reads \\LOOPHOST\Ferret Server.
    // The first backslash after the node ends it and later ones belong to the service: \\host\a\b
    // gives "host" and "a\b".
    const Case cases[] = {
        {"\\\\LOOPHOST\\Ferret Server", true, "LOOPHOST", "Ferret Server"},
        {"\\\\h\\X", true, "h", "X"},
        {"\\\\host\\a\\b", true, "host", "a\\b"},
        {"Ferret Server", false, "", ""},
        {"\\\\host\\", false, "", ""},    // no service after the node
        {"\\\\\\Ferret", false, "", ""},  // no node
        {"\\\\host", false, "", ""},
        {"\\host\\Ferret", false, "", ""},
    };
    for (const auto& c : cases) {
        auto parts = split_node_service(c.service);
        ASSERT_EQ(parts.has_value(), c.routed) << c.service;
        if (parts) {
            EXPECT_EQ(parts->first, c.node) << c.service;
            EXPECT_EQ(parts->second, c.name) << c.service;
        }
    }
}

TEST(NodeSettings, NodeNamesThatMayReachSsh)
{
    for (const char* good : {"LOOPHOST", "host-1", "files.example.org", "a_b", "X"})
        EXPECT_TRUE(valid_node_name(good)) << good;
    // A leading hyphen would make ssh take the name for an option, and characters such as ";" or
    // "$(" mean something to a shell.
    for (const char* bad : {"", "-oProxyCommand=x", ".hidden", "a b", "user@host", "a;b", "$(id)", "a/b",
                            "a\\b", "01234567890123456789012345678901234567890123456789012345678901234"})
        EXPECT_FALSE(valid_node_name(bad)) << bad;
}

TEST(NodeSettings, MappedAndUnmappedNodes)
{
    // The keys spell the node as Files, FILES and files, and the lookup below asks for "files", so
    // case must not matter.
    IniFile ini = IniFile::parse("[Network]\n"
                                 "Files=alice@files.example.org\n"
                                 "FILES.Options=-p 2222 -i \"/home/a/my key\" -o UserKnownHostsFile=/k\n"
                                 "files.Prefix=/srv/win 16\n"
                                 "Files.Program=/opt/win16/bin/win16desk\n"
                                 "Bad=-oProxyCommand=touch /tmp/x\n"
                                 "IdleTimeout=5\n");
    std::string error;
    auto files = node_settings(ini, "files", error);
    ASSERT_TRUE(files) << error;
    EXPECT_EQ(files->destination, "alice@files.example.org");
    // Spaces part the options except inside double quotes, which are themselves dropped: the line
    // gives six words.
    EXPECT_EQ(files->options,
              (std::vector<std::string>{"-p", "2222", "-i", "/home/a/my key", "-o", "UserKnownHostsFile=/k"}));
    EXPECT_EQ(files->prefix, "/srv/win 16");
    EXPECT_EQ(files->program, "/opt/win16/bin/win16desk");
    EXPECT_EQ(files->idle, std::chrono::seconds(5));

    // A node without entries is its own destination, with the default program.
    auto plain = node_settings(ini, "other", error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->destination, "other");
    EXPECT_TRUE(plain->options.empty());
    EXPECT_EQ(plain->program, "win16desk");

    // Here the node's name is acceptable and its mapped destination is refused; in the next call
    // the name itself is.
    EXPECT_FALSE(node_settings(ini, "Bad", error)) << "a destination that ssh would read as an option";
    EXPECT_FALSE(node_settings(ini, "-oProxyCommand=x", error));
}

TEST(NodeSettings, SshGetsEachWordAsItsOwnArgumentAndTheRemoteCommandIsQuoted)
{
    NodeSettings settings;
    settings.destination = "alice@host";
    settings.options = {"-p", "2222", "-i", "/home/a/my key"};
    settings.prefix = "/srv/it's; rm -rf ~";
    settings.program = "/opt/my bin/win16desk";
    auto argv = ssh_command(settings, "ssh");
    // Keeps the indexes counted back from the end below from wrapping round.
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(argv[0], "ssh");
    auto at = [&](const std::string& word) { return std::find(argv.begin(), argv.end(), word); };
    ASSERT_NE(at("/home/a/my key"), argv.end());
    // ssh keeps the first value it gets for a setting, so a default placed earlier would override
    // the user's.
    EXPECT_LT(at("-p"), at("BatchMode=yes")) << "the user's options come before our defaults";
    // The destination follows "--", and the remote command is one word for the remote shell,
    // every part of it quoted.
    EXPECT_EQ(argv[argv.size() - 3], "--");
    EXPECT_EQ(argv[argv.size() - 2], "alice@host");
    // A single quote inside a quoted word closes it, adds an escaped quote and opens it again, so
    // it's becomes 'it'\''s' and the rest stays plain text.
    EXPECT_EQ(argv.back(), "'/opt/my bin/win16desk' --relay --prefix '/srv/it'\\''s; rm -rf ~'");

    // An empty prefix drops the --prefix option too, not just its value.
    settings.prefix.clear();
    EXPECT_EQ(ssh_command(settings, "ssh").back(), "'/opt/my bin/win16desk' --relay");
}

} // namespace
