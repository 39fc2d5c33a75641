// `dde monitor` watching a live search between the real ferretui and ferretsv: the client driven
// through win16ctl, two monitors (one JSON with a service filter, one plain text with a type
// filter) started before the client.
#include "Desktop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

using namespace std::chrono_literals;
using ferret::testing::Desktop;
using win16::testing::Child;
using win16::testing::Json;

namespace {

// Lines that are not JSON are dropped, so the checks below see parsed events only.
std::vector<Json> json_lines(const std::string& text)
{
    std::vector<Json> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (auto j = Json::parse(line))
            out.push_back(std::move(*j));
    return out;
}

// The first event for which every given field has the given text.
const Json* event_with(const std::vector<Json>& events, const std::map<std::string, std::string>& fields)
{
    for (const Json& e : events) {
        bool all = true;
        // Values are compared whole and as text, so a path must match in full. The numeric pid
        // fields are read separately with num().
        for (const auto& [key, value] : fields)
            all = all && e.str(key) == value;
        if (all)
            return &e;
    }
    return nullptr;
}

// The order matters: the server is up and configured first, then the monitors are watching, and
// only then does the client start, so its first connection is in the trace. The output is examined
// after all four programs have been waited for.
TEST(Monitor, ShowsALiveSearchBetweenTheClientAndTheServer)
{
    Desktop desk;
    // Only this file contains the search text "ferret"; OTHER.TXT is there to show that a file
    // without it is not reported.
    desk.write("NOTES.TXT", "some ferret notes");
    desk.write("OTHER.TXT", "nothing to see here");

    auto server = desk.start("ferretsv");
    // A successful Status request shows that the server is answering, which a started process
    // alone does not.
    ASSERT_TRUE(Desktop::eventually(
        [&] { return desk.dde({"request", "Ferret Server", "System", "Status"}).exit_code == 0; }))
        << server->err();
    // Sent before the monitors start, so this poke is not among the events they are asked to
    // watch.
    ASSERT_EQ(desk.dde({"poke", "Ferret Server", "Search", "Configure", "0 0 C:\\*.*"}).exit_code, 0);

    // The filter is in lower case while the service is "Ferret Server", so the events expected
    // below also depend on the match ignoring case.
    auto json = desk.start("dde", {"monitor", "--json", "--service", "ferret server"});
    // One type is given in short lower-case form and the other by its full name; both must select
    // their events.
    auto text = desk.start("dde", {"monitor", "--type", "advdata,XTYP_ADVREQ"});
    // Each says on standard error when it has begun; the JSON one shows a request of ours.
    ASSERT_TRUE(Desktop::eventually([&] {
        // These waits are there to collect output and their results are ignored; the condition
        // itself looks for "watching" on standard error.
        text->wait_for_output("\n", 100ms);
        json->wait_for_output("\n", 100ms);
        return text->err().find("watching") != std::string::npos && json->err().find("watching") != std::string::npos;
    })) << json->err() << text->err();
    ASSERT_EQ(desk.dde({"request", "Ferret Server", "System", "Status"}).exit_code, 0);
    // Seeing this request proves that events reach the JSON monitor before the client makes its
    // first move.
    ASSERT_TRUE(json->wait_for_output("\"item\":\"Status\"", 10s)) << json->out();

    auto client = desk.start("ferretui");
    auto window = desk.wait_for("window", "Ferret Client");
    ASSERT_TRUE(window) << client->err();
    std::string main_window = std::to_string(window->num("hwnd"));
    ASSERT_EQ(desk.ctl({"command", main_window, "1"}).exit_code, 0);
    auto dlg = desk.wait_for("dialog", "Find String");
    ASSERT_TRUE(dlg);
    auto d = desk.dump(dlg->num("hwnd"));
    ASSERT_TRUE(d);
    const Json* edit = d->find_child([](const Json& c) { return c.str("class") == "EDIT"; });
    // The button is found by part of its label and later clicked by its id, so the label need not
    // be exactly "Find Next".
    const Json* next = d->find_child([](const Json& c) { return c.str("text").find("Find Next") != std::string::npos; });
    ASSERT_TRUE(edit && next);
    std::string hdlg = std::to_string(dlg->num("hwnd"));
    ASSERT_EQ(desk.ctl({"set", hdlg, std::to_string(edit->num("id")), "ferret"}).exit_code, 0);
    ASSERT_EQ(desk.ctl({"click", hdlg, std::to_string(next->num("id"))}).exit_code, 0);

    // The found file's advise; the client's Progress advises come and go beside it.
    auto advised_file = [](Child& monitor) {
        return Desktop::eventually([&] {
            monitor.wait_for_output("\x01", 100ms); // collects what has been printed so far
            std::istringstream lines(monitor.out());
            std::string line;
            // Both words must be on the same line, so a Progress advise does not count as the
            // found file. The test works for JSON and plain text alike, since both print the type
            // name and the file name.
            while (std::getline(lines, line))
                if (line.find("XTYP_ADVDATA") != std::string::npos && line.find("NOTES.TXT") != std::string::npos)
                    return true;
            return false;
        }, 20s);
    };
    ASSERT_TRUE(advised_file(*json)) << json->out();
    ASSERT_TRUE(advised_file(*text)) << text->out();
    desk.ctl({"close", main_window});
    client->wait(10s);
    // Closing stops the advise loop; its report may still be on its way through the desktop.
    EXPECT_TRUE(json->wait_for_output("\"type\":\"WM_DDE_UNADVISE\"", 10s)) << json->out();
    // The monitors are expected to treat an interrupt as a normal end and exit with 0. The server
    // is stopped only after both have ended, so its shutdown is not part of the traces.
    json->kill(SIGINT);
    text->kill(SIGINT);
    auto json_end = json->wait(10s);
    auto text_end = text->wait(10s);
    EXPECT_EQ(json_end.exit_code, 0) << json->err();
    EXPECT_EQ(text_end.exit_code, 0) << text->err();
    server->kill(SIGTERM);
    server->wait(10s);

    auto events = json_lines(json->out());
    std::string client_pid = std::to_string(client->pid()), server_pid = std::to_string(server->pid());
    auto has = [&](const std::map<std::string, std::string>& fields) {
        const Json* e = event_with(events, fields);
        return e != nullptr;
    };
    // Every step of the search as both programs saw it, with both programs named.
    EXPECT_TRUE(has({{"kind", "send"}, {"type", "WM_DDE_INITIATE"}, {"program", "ferretui"}, {"topic", "Search"}}));
    // The connection is reported from the server's side here, so the client appears as the
    // partner.
    EXPECT_TRUE(has({{"kind", "conv"}, {"type", "connect"}, {"program", "ferretsv"}, {"partner", "ferretui"}}));
    EXPECT_TRUE(has({{"kind", "post"}, {"type", "WM_DDE_ADVISE"}, {"program", "ferretui"}, {"item", "Find"}}));
    EXPECT_TRUE(has({{"kind", "link"}, {"type", "advstart"}, {"item", "Find"}}));
    EXPECT_TRUE(has({{"kind", "post"}, {"type", "WM_DDE_POKE"}, {"program", "ferretui"}, {"partner", "ferretsv"},
                     {"item", "Find"}, {"data", "ferret"}}));
    EXPECT_TRUE(has({{"kind", "callback"}, {"type", "XTYP_POKE"}, {"program", "ferretsv"}, {"partner", "ferretui"},
                     {"data", "ferret"}, {"result", "DDE_FACK"}}));
    // This is the server being asked for the item's data; the path it returns is the one the
    // client receives in the XTYP_ADVDATA event below.
    EXPECT_TRUE(has({{"kind", "callback"}, {"type", "XTYP_ADVREQ"}, {"program", "ferretsv"},
                     {"data", "C:\\NOTES.TXT"}}));
    // The item name sets this apart from the Progress advises, which have the same type.
    const Json* advdata = event_with(events, {{"kind", "callback"}, {"type", "XTYP_ADVDATA"}, {"item", "Find"}});
    ASSERT_TRUE(advdata) << json->out();
    EXPECT_EQ(advdata->str("program"), "ferretui");
    // Process ids are checked as well as names, tying the event to the very processes this test
    // started.
    EXPECT_EQ(std::to_string(advdata->num("pid")), client_pid);
    EXPECT_EQ(std::to_string(advdata->num("partner_pid")), server_pid);
    EXPECT_EQ(advdata->str("data"), "C:\\NOTES.TXT");
    EXPECT_FALSE(advdata->str("conv").empty());
    EXPECT_TRUE(has({{"kind", "post"}, {"type", "WM_DDE_UNADVISE"}, {"program", "ferretui"}, {"item", "Find"}}));
    EXPECT_FALSE(has({{"data", "C:\\OTHER.TXT"}})) << "a file without the text was advised";
    // Events of kind "error" are left out of the service check; all others must carry the filtered
    // service.
    for (const Json& e : events)
        if (e.str("kind") != "error") {
            EXPECT_EQ(e.str("service"), "Ferret Server") << "the service filter let through " << e.str("type");
        }

    // The plain trace: one line per event, only the types asked for.
    std::istringstream lines(text->out());
    std::string line;
    bool advdata_line = false;
    while (std::getline(lines, line)) {
        // The spaces around the type make it match as a separate word and not as part of a longer
        // one.
        EXPECT_TRUE(line.find(" XTYP_ADVDATA ") != std::string::npos || line.find(" XTYP_ADVREQ ") != std::string::npos)
            << line;
        if (line.find(" XTYP_ADVDATA ") != std::string::npos && line.find(" item=Find ") != std::string::npos) {
            advdata_line = true;
            // The arrow points from the server to the client, the direction in which advised data
            // travels.
            EXPECT_NE(line.find("ferretui[" + client_pid + "] <- ferretsv[" + server_pid + "]"), std::string::npos)
                << line;
            EXPECT_NE(line.find("service=\"Ferret Server\" topic=Search item=Find"), std::string::npos) << line;
            // The path has 12 characters, 3 for the drive and root and 9 for NOTES.TXT; the
            // thirteenth byte fits a terminating null.
            EXPECT_NE(line.find("data=\"C:\\NOTES.TXT\" (13 bytes)"), std::string::npos) << line;
        }
    }
    // An empty trace would pass the loop without a single check, so this requires that the Find
    // line was really seen.
    EXPECT_TRUE(advdata_line) << text->out();
}

} // namespace
