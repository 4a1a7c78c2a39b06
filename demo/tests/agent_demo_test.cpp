// The demo agent: every command the server can send is answered on the sample project, bad
// arguments are refused with a message that names the problem, changes show in later reads,
// both transports follow their wire rules, and the real binaries talk to each other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "demo_agent.hpp"
#include "demo_server.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "support/server_process.hpp"
#include "tools/tool_catalogue.hpp"

extern char** environ;

namespace revozo::demo {
namespace {

using namespace std::chrono_literals;

json::value parse(std::string_view text) {
  JsonError error;
  auto value = parseJsonContainer(text, &error);
  EXPECT_TRUE(value) << text << ": " << error.description;
  return value ? *value : json::value();
}

std::string compact(const json::value& value) {
  std::string out;
  appendCompactJson(value, out, nullptr);
  return out;
}

json::object call(DemoAgent& agent, std::string_view command, std::string_view arguments = "{}") {
  return agent.handle(command, parse(arguments).as_object());
}

bool isOk(const json::object& reply) {
  const json::value* ok = reply.if_contains("ok");
  return ok && ok->is_bool() && ok->get_bool();
}

std::string errorOf(const json::object& reply) {
  const json::value* error = reply.if_contains("error");
  return error && error->is_string() ? std::string(error->get_string()) : "(no error member: " + compact(reply) + ")";
}

// The value at a slash-separated path of member names and array indices, or null.
json::value at(const json::value& root, std::string_view path) {
  const json::value* v = &root;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string step(path.substr(0, slash));
    path = slash == std::string_view::npos ? "" : path.substr(slash + 1);
    if (v->is_object() && v->as_object().contains(step)) {
      v = &v->as_object().at(step);
    } else if (v->is_array() && !step.empty() && std::isdigit(static_cast<unsigned char>(step[0])) &&
               std::stoul(step) < v->as_array().size()) {
      v = &v->as_array().at(std::stoul(step));
    } else {
      return nullptr;
    }
  }
  return *v;
}

json::value propertyValue(DemoAgent& agent, const std::string& tresk, const std::string& property) {
  const json::object reply = call(agent, "getTreskProperties", R"({"uid":")" + tresk + "\"}");
  EXPECT_TRUE(isOk(reply)) << errorOf(reply);
  const json::value properties = at(reply, "properties");
  for (const auto& p : properties.as_array()) {
    if (p.at("uid") == property.c_str()) return p.at("value");
  }
  ADD_FAILURE() << tresk << " has no property " << property;
  return nullptr;
}

std::vector<std::string> uidsOf(const json::value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at("uid").as_string());
  return out;
}

// ---- Every command answers ----

struct CommandCase {
  const char* command;
  const char* arguments;
  const char* member;  // a reply member that must be present
};

const CommandCase kPlausibleCalls[] = {
    {"ping", "{}", "agent"},
    {"listProjects", "{}", "projects"},
    {"listRevozo", "{}", "revozo"},
    {"projectSnapshot", "{}", "pages"},
    {"getSelection", R"({"projectUid":"project-demo"})", "selection"},
    {"getItem", R"({"uid":"img-logo"})", "item"},
    {"selectPage", R"({"uid":"page-team"})", "selection"},
    {"getPageRevozOnapshot", R"({"page":{"title":"home"},"includeProperties":true,"includeDebug":true})", "revozo"},
    {"resolveTreskReference", R"({"pageUid":"page-home","match":{"libraryTitle":"Button","nearText":"sign"}})", "tresk"},
    {"selectTresk", R"({"match":{"userTitle":"Logo"}})", "tresk"},
    {"setItemProperties", R"({"uid":"page-contact","properties":{"title":"Reach us","hidden":true}})", "item"},
    {"addPage", R"({"parentUid":"page-about","title":"History"})", "page"},
    {"deletePage", R"({"uid":"page-contact"})", "deleted"},
    {"movePage", R"({"uid":"page-contact","overPageUid":"page-home","placement":"before"})", "page"},
    {"addPartial", R"({"title":"Sidebar"})", "item"},
    {"createPartialFromRevozo", R"({"pageUid":"page-home","treskUids":["tq-header"],"title":"Header"})", "partial"},
    {"addLayout", R"({"title":"Landing"})", "contentTresk"},
    {"deleteSourceItem", R"({"uid":"asset-brochure"})", "deleted"},
    {"moveSourceItem", R"({"uid":"img-hero","beforeUid":"img-logo"})", "order"},
    {"duplicateItem", R"({"uid":"page-about"})", "item"},
    {"importFile", R"({"fileUrl":"file:///Users/demo/Pictures/team.png","select":true})", "item"},
    {"addTresk", R"({"pageUid":"page-team","treskUid":"revozo.button"})", "tresk"},
    {"addRevozo", R"({"pageUid":"page-team","revozo":[{"treskUid":"Container","revozo":[{"treskUid":"Text"}]}]})", "revozo"},
    {"deleteTresk", R"({"uid":"tq-hero-text"})", "deleted"},
    {"moveTresk", R"({"uid":"tq-signup","overTreskUid":"tq-header","placement":"inside"})", "tresk"},
    {"getTreskProperties", R"({"uid":"tq-hero"})", "properties"},
    {"setTreskProperties", R"({"uid":"tq-signup","properties":{"background":"#336699"}})", "properties"},
    {"setTreskBoolean", R"({"uid":"tq-signup","propertyUid":"options","index":1,"value":true})", "property"},
    {"setTreskDate", R"({"uid":"tq-hero","propertyUid":"showUntil","date":"2026-12-31T23:00:00+01:00"})", "property"},
    {"clearTreskProperty", R"({"uid":"tq-hero","propertyUid":"background"})", "property"},
    {"getTreskImageSlots", R"({"uid":"tq-logo"})", "imageSlots"},
    {"setTreskImageProperty", R"({"uid":"tq-hero","propertyUid":"backgroundImage","imageUid":"img-logo"})", "property"},
    {"clearTreskImageProperty", R"({"uid":"tq-hero","propertyUid":"backgroundImage"})", "property"},
    {"setTreskContentImage", R"({"uid":"tq-logo","imageIndex":1,"fileUrl":"file:///tmp/new-logo.svg"})", "imageSlot"},
    {"clearTreskContentImage", R"({"uid":"tq-logo","imageIndex":1})", "imageSlot"},
    {"setRevozOelect", R"({"uid":"tq-hero-title","propertyUid":"alignment","selection":{"position":"last"}})", "property"},
    {"getTreskTextAreas", R"({"pageUid":"page-home","uid":"tq-signup"})", "textAreas"},
    {"setTreskTextArea", R"({"uid":"tq-signup","textIndex":1,"text":"Join now"})", "textArea"},
};

TEST(AgentDemoCommands, AnswersEveryCommandTheServerSends) {
  std::set<std::string> sent;
  for (const auto& tool : toolDefinitions()) {
    sent.insert(std::string(*agentCommandForTool(std::string_view(tool.at("name").as_string()))));
  }
  ASSERT_EQ(sent.size(), 38u);
  EXPECT_EQ(std::set<std::string>(DemoAgent::commands().begin(), DemoAgent::commands().end()), sent);

  std::set<std::string> covered;
  for (const auto& c : kPlausibleCalls) {
    covered.insert(c.command);
    DemoAgent agent;  // each call on a fresh sample project
    const json::object reply = call(agent, c.command, c.arguments);
    EXPECT_TRUE(isOk(reply)) << c.command << ": " << errorOf(reply);
    EXPECT_TRUE(reply.contains(c.member)) << c.command << ": " << compact(reply);
  }
  EXPECT_EQ(covered, sent);
}

TEST(AgentDemoCommands, RefusesBadRequestsWithAClearMessage) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {"frobnicate", "{}", "Unknown command: frobnicate"},
      {"getItem", "{}", "Missing argument \"uid\"."},
      {"getItem", R"({"uid":5})", "Argument \"uid\" must be a string."},
      {"getItem", R"({"uid":"x"})", "No item with uid \"x\"."},
      {"getItem", R"({"uid":"tq-logo"})",
       "\"tq-logo\" is a placed tresk, not a source-list item; use getPageRevozOnapshot or getTreskProperties."},
      {"projectSnapshot", R"({"projectUid":"nope"})", "No open project with uid \"nope\"."},
      {"deletePage", R"({"uid":"x"})", "No page with uid \"x\"."},
      {"deletePage", R"({"uid":"partial-footer"})", "\"partial-footer\" is a Partial; use deleteSourceItem."},
      {"getPageRevozOnapshot", R"({"page":{"title":"Nowhere"}})", "No page titled \"Nowhere\"."},
      {"getTreskTextAreas", R"({"pageUid":"page-about","uid":"tq-logo"})", "No tresk with uid \"tq-logo\" on page \"About\"."},
      {"movePage", R"({"uid":"page-about","overPageUid":"page-team","placement":"inside"})",
       "Cannot move page \"About\" relative to itself or one of its own child pages."},
      {"movePage", R"({"uid":"page-team","placement":"after"})", "Placement \"after\" needs overPageUid."},
      {"addTresk", R"({"treskUid":"revozo.text","overTreskUid":"tq-hero-title","placement":"inside"})",
       "Tresk \"tq-hero-title\" (Text) cannot hold other tresks."},
      {"addTresk", R"({"treskUid":"Slider"})", "No installed tresk \"Slider\"; listRevozo lists the installed tresks."},
      {"addRevozo", R"({"revozo":[{"treskUid":"Container","revozo":[{"treskUid":"Text","properties":{"fontSize":"big"}}]}]})",
       "revozo[0].revozo[0]: Property \"Font Size\" (number) expects a number."},
      {"setTreskProperties", R"({"uid":"tq-signup","properties":{"link":{"kind":"local","uid":"partial-footer"}}})",
       "Local link uid \"partial-footer\" must identify a page, image, or asset in this project."},
      {"setTreskProperties", R"({"uid":"tq-signup","properties":{"padding":[1,2,3]}})",
       "Property \"Padding\" (number-4) expects an array of exactly 4 values, each a number."},
      {"setTreskProperties", R"({"uid":"tq-signup","properties":{"wobble":1}})",
       "Tresk \"tq-signup\" (Button) has no property \"wobble\"; its properties are link, background, padding, style, options."},
      {"setTreskProperties", R"({"uid":"tq-signup","properties":{"style":[false,true,false]}})",
       "Property \"Style\" (radio) is set with setTreskBoolean."},
      {"setTreskBoolean", R"({"uid":"tq-signup","propertyUid":"style","index":4,"value":true})",
       "Property \"Style\" has 3 controls; index 4 is out of range."},
      {"setTreskBoolean", R"({"uid":"tq-signup","propertyUid":"style","index":0,"value":true})",
       "Argument \"index\" must be a whole number of at least 1."},
      {"setTreskDate", R"({"uid":"tq-hero","propertyUid":"showUntil","date":"2026-08-30 17:00"})",
       "Date \"2026-08-30 17:00\" is not a timezone-qualified ISO-8601 date-time such as 2026-08-30T17:00:00Z."},
      {"setTreskImageProperty", R"({"uid":"tq-hero","propertyUid":"backgroundImage","imageUid":"img-logo","fileUrl":"file:///a.png"})",
       "Give exactly one of imageUid or fileUrl."},
      {"setTreskContentImage", R"({"uid":"tq-hero-title","imageIndex":1,"imageUid":"img-logo"})",
       "Tresk \"tq-hero-title\" (Text) has no image-content slots."},
      {"importFile", R"({"fileUrl":"/Users/demo/a.png"})",
       "Argument \"fileUrl\" must be a local file URL such as file:///Users/me/photo.png."},
      {"setRevozOelect", R"({"uid":"tq-hero","propertyUid":"arrangement","selection":{"title":"Diagonal"}})",
       "Property \"Arrangement\" has no option titled \"Diagonal\"; its options are Stacked, Centered, Grid."},
      {"createPartialFromRevozo", R"({"pageUid":"page-home","treskUids":["tq-header","tq-hero-title"]})",
       "The tresks must share one parent to become a Partial."},
  };
  for (const auto& c : cases) {
    DemoAgent agent;
    const json::object reply = call(agent, c.command, c.arguments);
    EXPECT_FALSE(isOk(reply)) << c.command << " " << c.arguments;
    EXPECT_EQ(errorOf(reply), c.error) << c.command << " " << c.arguments;
  }

  DemoAgent agent;
  EXPECT_EQ(errorOf(agent.handle(parse(R"({"arguments":{}})"))), "The request has no \"command\" string.");
  EXPECT_EQ(errorOf(agent.handle(parse(R"({"command":"ping","arguments":[1]})"))), "\"arguments\" must be an object.");
  EXPECT_TRUE(isOk(agent.handle(parse(R"({"command":"ping"})"))));
}

TEST(AgentDemoCommands, DatesAreZonedDateTimes) {
  const std::pair<std::string, bool> cases[] = {
      {"2026-08-30T17:00Z", true},
      {"2026-08-30T17:00:00Z", true},
      {"2026-08-30T17:00:00.123456789+05:30", true},
      {"2026-08-30T17:00:60-0800", true},
      {"2026-08-30T17:00", false},
      {"2026-13-01T00:00Z", false},
      {"2026-00-01T00:00Z", false},
      {"2026-08-32T00:00Z", false},
      {"2026-08-30T24:00Z", false},
      {"2026-08-30T17:60Z", false},
      {"2026-08-30T17:00:61Z", false},
      {"2026-08-30T17:00:00.Z", false},
      {"2026-08-30T17:00.5Z", false},
      {"2026-8-30T17:00Z", false},
      {"2026-08-30T17:00+05:3", false},
      {"2026-08-30T17:00+5:30", false},
      {"2026-08-30T17:00Z ", false},
      {"2026-08-30 17:00Z", false},
  };
  for (const auto& [date, valid] : cases) {
    DemoAgent agent;
    const json::object reply = agent.handle(
        "setTreskDate", json::object{{"uid", "tq-hero"}, {"propertyUid", "showUntil"}, {"date", date}});
    EXPECT_EQ(isOk(reply), valid) << date << ": " << compact(reply);
  }
}

TEST(AgentDemoCommands, AnAmbiguousMatchListsItsCandidates) {
  DemoAgent agent;
  const json::object resolved = call(agent, "resolveTreskReference", R"({"match":{"libraryTitle":"Text"}})");
  ASSERT_TRUE(isOk(resolved)) << errorOf(resolved);
  EXPECT_EQ(at(resolved, "ambiguous"), true);
  EXPECT_EQ(uidsOf(at(resolved, "candidates")), (std::vector<std::string>{"tq-hero-title", "tq-hero-text"}));

  const json::object select = call(agent, "selectTresk", R"({"match":{"libraryTitle":"Text"}})");
  EXPECT_FALSE(isOk(select));
  EXPECT_EQ(uidsOf(at(select, "candidates")), (std::vector<std::string>{"tq-hero-title", "tq-hero-text"}));

  // An ordinal picks one in page order; the selection then matches "selected".
  ASSERT_TRUE(isOk(call(agent, "selectTresk", R"({"match":{"libraryTitle":"Text","ordinal":"last"}})")));
  const json::object selected = call(agent, "resolveTreskReference", R"({"match":{"selected":true}})");
  EXPECT_EQ(at(selected, "tresk/uid"), "tq-hero-text");
  EXPECT_EQ(at(call(agent, "getSelection"), "selection/treskUid"), "tq-hero-text");
}

// ---- Changes show in later reads ----

TEST(AgentDemoChanges, PagesAddedMovedAndDeletedShowInTheSnapshot) {
  DemoAgent agent;
  const json::object added = call(agent, "addPage", R"({"parentUid":"page-about","title":"History"})");
  ASSERT_TRUE(isOk(added)) << errorOf(added);
  const std::string uid(at(added, "page/uid").as_string());
  EXPECT_EQ(uidsOf(at(call(agent, "projectSnapshot"), "pages/1/children")), (std::vector<std::string>{"page-team", uid}));
  EXPECT_EQ(at(call(agent, "getItem", R"({"uid":")" + uid + "\"}"), "item/parentUid"), "page-about");

  ASSERT_TRUE(isOk(call(agent, "movePage", R"({"uid":")" + uid + R"(","overPageUid":"page-home","placement":"before"})")));
  EXPECT_EQ(uidsOf(at(call(agent, "projectSnapshot"), "pages")),
            (std::vector<std::string>{uid, "page-home", "page-about", "page-contact"}));

  ASSERT_TRUE(isOk(call(agent, "deletePage", R"({"uid":"page-about"})")));
  EXPECT_EQ(uidsOf(at(call(agent, "projectSnapshot"), "pages")), (std::vector<std::string>{uid, "page-home", "page-contact"}));
  EXPECT_EQ(errorOf(call(agent, "getItem", R"({"uid":"page-team"})")), "No item with uid \"page-team\".");
}

TEST(AgentDemoChanges, PropertiesSetAreReadBackInWireForm) {
  DemoAgent agent;
  const json::object set = call(agent, "setTreskProperties", R"({"uid":"tq-signup","properties":{
      "background":"#336699CC","padding":[4,8,4,8],"link":"https://example.org/join"}})");
  ASSERT_TRUE(isOk(set)) << errorOf(set);
  const json::value color = propertyValue(agent, "tq-signup", "background");
  EXPECT_EQ(color.at("colorSpace"), "srgb");
  EXPECT_DOUBLE_EQ(color.at("red").as_double(), 0.2);
  EXPECT_DOUBLE_EQ(color.at("green").as_double(), 0.4);
  EXPECT_DOUBLE_EQ(color.at("blue").as_double(), 0.6);
  EXPECT_DOUBLE_EQ(color.at("alpha").as_double(), 0.8);
  EXPECT_EQ(propertyValue(agent, "tq-signup", "padding"), parse("[4,8,4,8]"));
  EXPECT_EQ(propertyValue(agent, "tq-signup", "link"),
            parse(R"({"kind":"remote","href":"https://example.org/join","attributes":{}})"));

  // One bad value refuses the whole call: the good one beside it is not applied either.
  const json::object refused = call(agent, "setTreskProperties",
                                    R"({"uid":"tq-signup","properties":{"padding":[1,1,1,1],"background":"blue"}})");
  EXPECT_FALSE(isOk(refused));
  EXPECT_EQ(propertyValue(agent, "tq-signup", "padding"), parse("[4,8,4,8]"));

  // A radio control set to true clears the others; clearing restores the library's clear value.
  ASSERT_TRUE(isOk(call(agent, "setTreskBoolean", R"({"uid":"tq-signup","propertyUid":"style","index":2,"value":true})")));
  EXPECT_EQ(propertyValue(agent, "tq-signup", "style"), parse("[false,true,false]"));
  ASSERT_TRUE(isOk(call(agent, "clearTreskProperty", R"({"uid":"tq-signup","propertyUid":"link"})")));
  EXPECT_TRUE(propertyValue(agent, "tq-signup", "link").is_null());

  ASSERT_TRUE(isOk(call(agent, "setRevozOelect",
                        R"({"uid":"tq-hero","propertyUid":"arrangement","selection":{"index":3}})")));
  EXPECT_EQ(propertyValue(agent, "tq-hero", "arrangement"), "Grid");
}

TEST(AgentDemoChanges, TresksAddedMovedAndGroupedShowInThePageSnapshot) {
  DemoAgent agent;
  const json::object added = call(agent, "addRevozo", R"({"pageUid":"page-team","revozo":[
      {"treskUid":"revozo.container","properties":{"size":[600,200]},
       "revozo":[{"treskUid":"Text","propertySettings":[{"title":"Alignment","value":"right"}]}]}]})");
  ASSERT_TRUE(isOk(added)) << errorOf(added);
  const json::object team = call(agent, "getPageRevozOnapshot", R"({"pageUid":"page-team","includeProperties":true})");
  EXPECT_EQ(at(team, "revozo/1/libraryUid"), "revozo.container");
  EXPECT_EQ(at(team, "revozo/1/revozo/0/libraryUid"), "revozo.text");
  EXPECT_EQ(at(team, "revozo/1/revozo/0/properties/2/value"), "Right");
  const std::string text(at(team, "revozo/1/revozo/0/uid").as_string());
  EXPECT_EQ(at(call(agent, "resolveTreskReference", R"({"pageUid":"page-team","match":{"recentlyAdded":true}})"),
               "tresk/uid"),
            at(team, "revozo/1/uid"));

  // Moving to another page: pageUid names the destination.
  ASSERT_TRUE(isOk(call(agent, "moveTresk", R"({"uid":")" + text + R"(","pageUid":"page-home","overTreskUid":"tq-logo","placement":"before"})")));
  EXPECT_EQ(uidsOf(at(call(agent, "getPageRevozOnapshot"), "revozo/0/revozo")),
            (std::vector<std::string>{text, "tq-logo", "tq-nav-about"}));

  // Listed out of order, grouped in page order; the reference takes the first one's place.
  const json::object partial =
      call(agent, "createPartialFromRevozo", R"({"pageUid":"page-home","treskUids":["tq-signup","tq-hero-title"],"title":"Call"})");
  ASSERT_TRUE(isOk(partial)) << errorOf(partial);
  const std::string partialUid(at(partial, "partial/uid").as_string());
  EXPECT_EQ(uidsOf(at(call(agent, "getPageRevozOnapshot"), "revozo/1/revozo")),
            (std::vector<std::string>{std::string(at(partial, "reference/uid").as_string()), "tq-hero-text"}));
  EXPECT_EQ(at(call(agent, "getTreskTextAreas", R"({"uid":"tq-signup"})"), "tresk/uid"), "tq-signup");
  EXPECT_EQ(at(call(agent, "getItem", R"({"uid":")" + partialUid + "\"}"), "item/treskCount"), 2);

  ASSERT_TRUE(isOk(call(agent, "setTreskTextArea", R"({"uid":"tq-signup","textIndex":1,"text":"Join now"})")));
  EXPECT_EQ(at(call(agent, "getTreskTextAreas", R"({"uid":"tq-signup"})"), "textAreas/0/text"), "Join now");
  ASSERT_TRUE(isOk(call(agent, "deleteTresk", R"({"uid":"tq-signup"})")));
  EXPECT_EQ(errorOf(call(agent, "getTreskTextAreas", R"({"uid":"tq-signup"})")), "No placed tresk with uid \"tq-signup\".");
}

TEST(AgentDemoChanges, ImagesFromAFileBecomeProjectImages) {
  DemoAgent agent;
  const json::object set = call(agent, "setTreskContentImage",
                                R"({"uid":"tq-logo","imageIndex":1,"fileUrl":"file:///Users/demo/new-logo.svg"})");
  ASSERT_TRUE(isOk(set)) << errorOf(set);
  const json::value imageUid = at(set, "image/uid");
  EXPECT_EQ(at(call(agent, "getTreskImageSlots", R"({"uid":"tq-logo"})"), "imageSlots/0/imageUid"), imageUid);
  const json::object snapshot = call(agent, "projectSnapshot");
  EXPECT_EQ(at(snapshot, "images/2/uid"), imageUid);
  EXPECT_EQ(at(snapshot, "images/2/title"), "new-logo.svg");

  ASSERT_TRUE(isOk(call(agent, "clearTreskContentImage", R"({"uid":"tq-logo","imageIndex":1})")));
  EXPECT_TRUE(at(call(agent, "getTreskImageSlots", R"({"uid":"tq-logo"})"), "imageSlots/0/imageUid").is_null());
  EXPECT_EQ(uidsOf(at(call(agent, "projectSnapshot"), "images")).size(), 3u);  // the image itself stays

  // A refused call adds no image.
  EXPECT_FALSE(isOk(call(agent, "setTreskImageProperty",
                         R"({"uid":"tq-hero","propertyUid":"shadow","fileUrl":"file:///Users/demo/x.png"})")));
  EXPECT_EQ(uidsOf(at(call(agent, "projectSnapshot"), "images")).size(), 3u);
}

// ---- Transports, in process ----

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/revozo-demo-XXXXXX";
    path_ = ::mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int connectHttp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes and reads until the peer closes (or 5 seconds pass).
std::string exchange(int fd, const std::string& bytes) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a closed peer must fail, not end the test
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::string out;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} +
         payload;
}

std::string post(const std::string& target, const std::string& body, const std::string& method = "POST") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class AgentDemoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    DemoServerOptions options;
    options.httpPort = 0;
    options.socketPath = dir.path() + "/agent.sock";
    options.connectionTimeout = 500ms;
    std::string error;
    ASSERT_TRUE(server.start(options, &error)) << error;
    ASSERT_GT(server.httpPort(), 0);
  }

  TempDir dir;
  DemoAgent agent;
  DemoServer server{agent};
};

TEST_F(AgentDemoServer, HttpAnswersOnlyPostsToTheAgentPath) {
  const std::string ping = R"({"command":"ping","arguments":{}})";
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {post("/agent", ping), "HTTP/1.1 200 OK"},
      {post("/agent?x=1", R"({"command":"nope"})"), "HTTP/1.1 200 OK"},
      {post("/other", ping), "HTTP/1.1 404 Not Found"},
      {post("/agent", ping, "PUT"), "HTTP/1.1 405 Method Not Allowed"},
      {"GET /agent HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {post("/agent", "not json"), "HTTP/1.1 400 Bad Request"},
      {post("/agent", "[1]"), "HTTP/1.1 400 Bad Request"},
      {"POST /agent HTTP/1.1\r\nHost: x\r\n\r\n{}", "HTTP/1.1 411 Length Required"},
  };
  for (const auto& c : cases) {
    const std::string response = exchange(connectHttp(server.httpPort()), c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.statusLine) << c.request;
    const auto headEnd = response.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << response;
    const std::string body = response.substr(headEnd + 4);
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(parse(body).is_object()) << body;
  }
  const std::string unknown = exchange(connectHttp(server.httpPort()), post("/agent", R"({"command":"nope"})"));
  EXPECT_NE(unknown.find(R"({"ok":false,"error":"Unknown command: nope"})"), std::string::npos) << unknown;
}

TEST_F(AgentDemoServer, SocketAnswersOneFramePerConnectionAndAStuckClientIsDropped) {
  // A client that connects and sends nothing holds the socket transport for at most the
  // connection time limit; the next client is still answered.
  const int stuck = connectUnix(dir.path() + "/agent.sock");
  ASSERT_GE(stuck, 0);
  const auto started = std::chrono::steady_clock::now();
  const std::string reply = exchange(connectUnix(dir.path() + "/agent.sock"),
                                     frame(R"({"command":"getItem","arguments":{"uid":"page-home"}})"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ::close(stuck);
  ASSERT_GE(reply.size(), 4u);
  const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(reply[0])) << 24 |
                 static_cast<std::uint32_t>(static_cast<unsigned char>(reply[1])) << 16 |
                 static_cast<std::uint32_t>(static_cast<unsigned char>(reply[2])) << 8 |
                 static_cast<unsigned char>(reply[3]);
  ASSERT_EQ(n, reply.size() - 4);
  EXPECT_EQ(at(parse(reply.substr(4)), "item/title"), "Home");

  // A zero length breaks the framing: no answer, the connection is closed.
  EXPECT_EQ(exchange(connectUnix(dir.path() + "/agent.sock"), std::string(4, '\0')), "");

  server.stop();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/agent.sock"));
}

// ---- The real binaries ----

// Runs revozo-agent-demo with its standard error on a pipe.
class DemoProcess {
 public:
  // `standardInput`, when given, becomes the demo's descriptor 0.
  explicit DemoProcess(const std::vector<std::string>& args, int standardInput = -1) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standardInput >= 0) posix_spawn_file_actions_adddup2(&actions, standardInput, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> all{REVOZO_AGENT_DEMO_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    stderr_ = fds[0];
  }
  ~DemoProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) ::close(stderr_);
  }

  // Standard error until it holds `text` or the timeout passes.
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[1024];
    while (err_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stderr_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n <= 0) break;
      err_.append(buffer, static_cast<std::size_t>(n));
    }
    return err_;
  }

  // Waits for the exit: the exit status, or -1 when a signal ended it.
  int wait() {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int terminate(int signal) {
    ::kill(pid_, signal);
    return wait();
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string err_;
};

std::string toolCall(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

// The agent reply inside the one tool result the server wrote.
json::value toolReply(const testing::ServerResult& result) {
  const auto lines = testing::splitLines(result.stdoutText);
  EXPECT_EQ(lines.size(), 1u) << result.stdoutText << result.stderrText;
  if (lines.empty()) return nullptr;
  const json::value message = parse(lines[0]);
  EXPECT_EQ(at(message, "result/isError"), false) << lines[0];
  const json::value text = at(message, "result/content/0/text");
  return text.is_string() ? parse(std::string_view(text.get_string())) : json::value();
}

TEST(AgentDemoBinary, ServesTheRealServerOverBothTransports) {
  TempDir dir;
  const std::string socketPath = dir.path() + "/agent.sock";
  DemoProcess demo({"--port", "0", "--socket", socketPath});
  ASSERT_GT(demo.pid(), 0);
  const std::string err = demo.readUntil("socket at " + socketPath + "\n", 10s);
  const std::string marker = "revozo-agent-demo: HTTP on ";
  const auto urlAt = err.find(marker);
  ASSERT_NE(urlAt, std::string::npos) << err;
  ASSERT_NE(err.find("revozo-agent-demo: socket at " + socketPath + "\n"), std::string::npos) << err;
  const std::string url = err.substr(urlAt + marker.size(), err.find('\n', urlAt) - urlAt - marker.size());
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  testing::ServerOptions overHttp;
  overHttp.env["REVOZO_AGENT_URL"] = url;
  const testing::ServerResult added =
      testing::runServer(toolCall(1, "revozo_add_page", R"({"title":"From HTTP"})"), overHttp);
  ASSERT_EQ(added.exitStatus, 0) << added.stderrText;
  const json::value page = toolReply(added);
  EXPECT_EQ(at(page, "page/title"), "From HTTP");

  // The socket reaches the same agent: the page added over HTTP is there.
  testing::ServerOptions overSocket;
  overSocket.env["REVOZO_AGENT_SOCKET"] = socketPath;
  const testing::ServerResult snapshot =
      testing::runServer(toolCall(2, "revozo_project_snapshot", "{}"), overSocket);
  ASSERT_EQ(snapshot.exitStatus, 0) << snapshot.stderrText;
  EXPECT_EQ(at(toolReply(snapshot), "pages/3/uid"), at(page, "page/uid"));

  EXPECT_EQ(demo.terminate(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST(AgentDemoBinary, RefusesBadOptions) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "70000"},
                                               std::vector<std::string>{"--no-http"},
                                               std::vector<std::string>{"--bogus"}}) {
    DemoProcess demo(args);
    ASSERT_GT(demo.pid(), 0);
    EXPECT_NE(demo.readUntil("usage:", 5s).find("usage: revozo-agent-demo"), std::string::npos) << args[0];
    EXPECT_EQ(demo.wait(), 2) << args[0];
  }
}

// ---- Hostile clients ----

// Sends the bytes, ends our side, and reads until the peer closes (or 10 seconds pass).
std::string exchangeAndHangUp(int fd, const std::string& bytes) {
  ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, 0);
    if (n <= 0) break;  // the demo may refuse before reading everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string lengthField(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Requests that break the wire rules or the agent's expectations, over the binary's both
// transports: each gets an error reply or a closed connection, and the demo goes on serving.
TEST(AgentDemoBinary, BadRequestsNeverEndIt) {
  TempDir dir;
  const std::string socketPath = dir.path() + "/agent.sock";
  DemoProcess demo({"--port", "0", "--socket", socketPath});
  ASSERT_GT(demo.pid(), 0);
  const std::string err = demo.readUntil("socket at " + socketPath + "\n", 10s);
  const std::string marker = "HTTP on http://127.0.0.1:";
  ASSERT_NE(err.find(marker), std::string::npos) << err;
  const int port = std::stoi(err.substr(err.find(marker) + marker.size()));

  const std::string longDate = R"({"command":"setTreskDate","arguments":{"uid":"tq-hero","propertyUid":"showUntil",)"
                               R"("date":"2026-08-30T17:00:00.)" + std::string(200'000, '1') + R"(Z"}})";
  const std::string deep = R"({"command":"ping","arguments":)" + std::string(999, '[') + std::string(999, ']') + "}";
  struct Case {
    const char* name;
    bool http;
    std::string bytes;
    std::string answer;  // HTTP: the status line; socket: a part of the reply; "": closed unanswered
  } cases[] = {
      {"bytes that are no request line", true, std::string("\0\x01\xff garbage\r\n\r\n", 16), "HTTP/1.1 400 Bad Request"},
      {"no method or target", true, "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length not a number", true, "POST /agent HTTP/1.1\r\nContent-Length: -1\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length beyond any size", true, "POST /agent HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"body shorter than announced", true, "POST /agent HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"command\"", ""},
      {"head without end", true, "POST /agent HTTP/1.1\r\n" + std::string(100'000, 'h'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"invalid JSON", true, post("/agent", "{\"command\":"), "HTTP/1.1 400 Bad Request"},
      {"JSON nested to the limit", true, post("/agent", deep), "HTTP/1.1 200 OK"},
      {"unknown command", true, post("/agent", R"({"command":"\u0000nothing"})"), "HTTP/1.1 200 OK"},
      {"date with a very long fraction", true, post("/agent", longDate), "HTTP/1.1 200 OK"},
      {"zero length", false, lengthField(0), ""},
      {"length beyond the limit", false, lengthField(0xFFFFFFFF) + "{}", ""},
      {"frame shorter than announced", false, lengthField(1000) + "{\"command\"", ""},
      {"length field cut short", false, std::string("\0\0", 2), ""},
      {"invalid JSON", false, frame("{\"command\":"), R"({"ok":false,"error":"The request is not JSON: )"},
      {"unknown command", false, frame(R"({"command":"nothing"})"), R"({"ok":false,"error":"Unknown command: nothing"})"},
      {"date with a very long fraction", false, frame(longDate), R"({"ok":true,"property":{"uid":"showUntil")"},
  };
  const std::string ping = R"({"command":"ping","arguments":{}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.http ? "HTTP: " : "socket: ") + c.name);
    const int fd = c.http ? connectHttp(port) : connectUnix(socketPath);
    ASSERT_GE(fd, 0);
    const std::string answer = exchangeAndHangUp(fd, c.bytes);
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "");
    } else if (c.http) {
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.answer);
    } else {
      EXPECT_EQ(answer.find(c.answer), 4u) << answer.substr(0, 200);
    }
    ASSERT_TRUE(demo.running()) << "the demo ended";
    const std::string pong = c.http ? exchange(connectHttp(port), post("/agent", ping))
                                    : exchange(connectUnix(socketPath), frame(ping));
    EXPECT_NE(pong.find(R"("ok":true)"), std::string::npos) << pong;
  }
  EXPECT_EQ(demo.terminate(SIGTERM), 0);
}

// The demo shares a terminal with the server when started next to it: it never reads its own
// standard input, so every byte written there is left for whoever does.
TEST(AgentDemoBinary, NeverReadsItsStandardInput) {
  TempDir dir;
  const std::string socketPath = dir.path() + "/agent.sock";
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const std::string typed = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n";
  ASSERT_EQ(::write(input[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  DemoProcess demo({"--port", "0", "--socket", socketPath}, input[0]);
  ASSERT_GT(demo.pid(), 0);
  const std::string err = demo.readUntil("socket at " + socketPath + "\n", 10s);
  const std::string marker = "HTTP on http://127.0.0.1:";
  ASSERT_NE(err.find(marker), std::string::npos) << err;
  const int port = std::stoi(err.substr(err.find(marker) + marker.size()));
  const std::string ping = R"({"command":"ping","arguments":{}})";
  EXPECT_NE(exchange(connectHttp(port), post("/agent", ping)).find(R"("ok":true)"), std::string::npos);
  EXPECT_NE(exchange(connectUnix(socketPath), frame(ping)).find(R"("ok":true)"), std::string::npos);
  int unread = 0;
  EXPECT_EQ(::ioctl(input[0], FIONREAD, &unread), 0);
  EXPECT_EQ(unread, static_cast<int>(typed.size()));
  EXPECT_EQ(demo.terminate(SIGTERM), 0);
  ::close(input[0]);
  ::close(input[1]);
}

// A client that sends a request with a large reply and never reads it holds its transport for
// no longer than the connection time limit: the next client is answered, and the stuck one's
// connection is closed.
TEST_F(AgentDemoServer, AClientThatStopsReadingIsDroppedInBoundedTime) {
  const std::string hugeCommand = R"({"command":")" + std::string(6 << 20, 'c') + "\"}";
  const std::string ping = R"({"command":"ping","arguments":{}})";
  for (const bool http : {true, false}) {
    SCOPED_TRACE(http ? "HTTP" : "socket");
    const int stuck = http ? ::socket(AF_INET, SOCK_STREAM, 0) : ::socket(AF_UNIX, SOCK_STREAM, 0);
    const int small = 4096;  // the demo's reply fills what little the client takes in
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (http) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(server.httpPort()));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } else {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, (dir.path() + "/agent.sock").c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    const std::string request = http ? post("/agent", hugeCommand) : frame(hugeCommand);
    std::thread sender([&] {
      for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(stuck, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    });
    std::this_thread::sleep_for(200ms);  // the demo is writing the reply nobody reads

    const auto started = std::chrono::steady_clock::now();
    const std::string pong = http ? exchange(connectHttp(server.httpPort()), post("/agent", ping))
                                  : exchange(connectUnix(dir.path() + "/agent.sock"), frame(ping));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_NE(pong.find(R"("ok":true)"), std::string::npos);
    sender.join();

    // The stuck client finds its connection ended: what it was sent, then the end.
    char buffer[65536];
    pollfd p{stuck, POLLIN, 0};
    bool ended = false;
    while (!ended && ::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(stuck, buffer, sizeof buffer, 0);
      ended = n <= 0;
    }
    EXPECT_TRUE(ended);
    ::close(stuck);
  }
}

}  // namespace
}  // namespace revozo::demo
