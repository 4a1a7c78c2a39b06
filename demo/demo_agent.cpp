/*
 * Answers agent commands against an in-memory sample project. A request enters through
 * DemoAgent::handle, which looks its name up in commandTable and runs the handler with the shared
 * AgentState and an Arguments view of the JSON. Handlers resolve their project, page, tresk or
 * property through the lookup functions, change the state in place and return the members of the
 * reply. Any of these steps can call fail, whose CommandError unwinds to handle and becomes an
 * error reply. There is no rollback, so handlers check their input before they change a project.
 */
#include "demo_agent.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <utility>

namespace revozo::demo {

namespace {

// A command's failure: the message, and members that go into the reply beside it.
struct CommandError {
  // Shown to the client as the "error" member; buildNode puts the path of the failing node in
  // front of it on the way up.
  std::string message;
  // Merged into the top level of the error reply by handle; page and selectTresk use it to send
  // "candidates" when a reference is ambiguous.
  json::object details;
};

// Ends the running command by throwing. Being [[noreturn]], it can be the last statement of a
// function that returns a reference, as in project or libraryEntry, and code after a failed check
// may rely on the check having passed.
[[noreturn]] void fail(std::string message, json::object details = {}) {
  throw CommandError{std::move(message), std::move(details)};
}

// Builds an error reply and returns it, where fail throws. It is for handle, which has to answer
// with a reply even when no handler ran.
json::object failure(std::string message) { return {{"ok", false}, {"error", std::move(message)}}; }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Built from pointer and length because json::string is a type of its own, not a std::string; a
// zero byte inside the text is kept.
std::string text(const json::string& s) { return std::string(s.data(), s.size()); }

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so each char goes through
  // unsigned char first. Folding works byte by byte: in the C locale only A to Z change, and
  // accented letters in UTF-8 compare as they are.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The comparison used for titles, which people type by hand; uids are compared exactly with ==
// instead.
bool sameText(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

bool containsText(std::string_view haystack, std::string_view needle) {
  // An empty needle is found at position 0 of every text, so a "nearText" of "" excludes nothing.
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Names a tresk in error messages by its uid and its library title, since the user's own title may
// be empty or shared by several tresks.
std::string describe(const Tresk& t) { return "Tresk " + quoted(t.uid) + " (" + t.libraryTitle + ")"; }

std::string describe(const Item& item) { return lower(item.kind) + " " + quoted(item.title); }

// The short form with every view flag off, used where a reply only has to identify a tresk. It is
// a separate JSON object, so handlers can take it before they erase or move the tresk.
json::object treskSummary(const Tresk& t) { return treskJson(t, TreskView{false, false, false}); }

// Boost.JSON keeps signed, unsigned and floating-point numbers as separate kinds, so all three are
// tried. Anything else, numeric strings included, gives nullopt. Integers beyond 2^53 may be
// rounded by the conversion to double.
std::optional<double> number(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// The N of "color-N" / "number-N"; 1 for the plain kinds.
std::size_t arity(const std::string& kind) {
  // For "color-3" the dash is at 5 and the text after it, "3", gives 3; "color" has no dash and
  // gives 1. std::stoul throws when no digits follow the dash, so a property kind may contain a
  // dash only in front of a count.
  const auto dash = kind.find('-');
  return dash == std::string::npos ? 1 : static_cast<std::size_t>(std::stoul(kind.substr(dash + 1)));
}

// YYYY-MM-DDTHH:MM, then optionally :SS and a fraction of any length, then Z or an offset
// +HH:MM / +HHMM. Read by hand: a regular-expression matcher recurses once per character it
// takes, and a long enough fraction would overflow the stack.
bool isZonedDateTime(std::string_view s) {
  // The position of the next unread character, shared by the two lambdas below. It never passes
  // s.size(), so the subtraction in number cannot wrap around.
  std::size_t at = 0;
  // Reads exactly `digits` decimal digits. On failure neither the position nor the output changes,
  // so a field that is too short, such as the month in 2026-8-30, makes the whole match fail.
  auto number = [&](std::size_t digits, int* value) {
    if (s.size() - at < digits) return false;
    int n = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = s[at + i];
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    at += digits;
    *value = n;
    return true;
  };
  // Consumes the character only if it is the next one, which lets the same helper serve required
  // separators and optional ones.
  auto skip = [&](char c) {
    if (at == s.size() || s[at] != c) return false;
    ++at;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ignored = 0;
  // The && chain reads strictly left to right, each step starting where the one before stopped.
  // Reordering the terms would change the format that is accepted.
  if (!(number(4, &year) && skip('-') && number(2, &month) && skip('-') && number(2, &day) && skip('T') &&
        number(2, &hour) && skip(':') && number(2, &minute))) {
    return false;
  }
  // Seconds are optional, and a fraction is looked for only after them: 17:00Z and 17:00:05.25Z
  // pass, 17:00.5Z does not.
  if (skip(':')) {
    if (!number(2, &second)) return false;
    if (skip('.')) {
      const std::size_t first = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      // A dot must be followed by at least one digit, so 17:00:05.Z is refused.
      if (at == first) return false;
    }
  }
  // Without Z a signed offset is required, which is what makes the time zone-qualified. The
  // colon's result is ignored because it is optional: +02:00 and +0200 both pass. The offset's
  // digits are read only to move past them.
  if (!skip('Z')) {
    if (!(skip('+') || skip('-')) || !number(2, &ignored)) return false;
    skip(':');
    if (!number(2, &ignored)) return false;
  }
  // Requiring the position to be at the end refuses trailing text. Each field is compared with its
  // own fixed range, and a second of 60 is allowed because ISO 8601 writes a leap second that way.
  return at == s.size() && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 60;
}

// Shared by setTreskDate and the date case of coerce, so both ways of setting a date accept the
// same forms and report the same error. The text itself is stored unchanged by the callers.
void checkDate(const std::string& date) {
  if (!isZonedDateTime(date)) {
    fail("Date " + quoted(date) + " is not a timezone-qualified ISO-8601 date-time such as 2026-08-30T17:00:00Z.");
  }
}

// Turns either accepted spelling into one stored form, an object with colorSpace, red, green, blue
// and alpha. It returns nullopt instead of failing, so that coerce can name the property and, for
// the -N kinds, the required number of values.
std::optional<json::object> parseColor(const json::value& v) {
  if (v.is_string()) {
    const std::string s = text(v.get_string());
    // Seven characters are #RRGGBB and nine are #RRGGBBAA. This test has to come first, because
    // s[0] and the fixed offsets below rely on the length.
    if (s.size() != 7 && s.size() != 9) return std::nullopt;
    if (s[0] != '#' || !std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    // Reads two hex digits and scales 0 to 255 down to 0 to 1. In "#FF8000", channel(1) is 255/255
    // = 1, channel(3) is 128/255, about 0.502, and channel(5) is 0; with no alpha digits, alpha is
    // 1. The digits were checked above, so std::stoi cannot throw here.
    auto channel = [&](std::size_t at) { return std::stoi(s.substr(at, 2), nullptr, 16) / 255.0; };
    return json::object{{"colorSpace", "srgb"}, {"red", channel(1)}, {"green", channel(3)}, {"blue", channel(5)},
                        {"alpha", s.size() == 9 ? channel(7) : 1.0}};
  }
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  // A missing colorSpace is taken as srgb; any other value refuses the colour, since no conversion
  // between spaces is done.
  if (const json::value* space = o->if_contains("colorSpace"); space && !(space->is_string() && space->get_string() == "srgb")) {
    return std::nullopt;
  }
  // Built from scratch, so members of the input other than the known ones do not reach the stored
  // value.
  json::object out{{"colorSpace", "srgb"}};
  for (const char* name : {"red", "green", "blue", "alpha"}) {
    const json::value* component = o->if_contains(name);
    // Alpha alone may be left out and then means opaque; a missing red, green or blue falls
    // through to the refusal below.
    if (!component && std::string_view(name) == "alpha") {
      out[name] = 1.0;
      continue;
    }
    const auto n = component ? number(*component) : std::nullopt;
    if (!n || *n < 0 || *n > 1) return std::nullopt;
    // Copies the JSON value as it came, so an integer 1 stays an integer and is not turned into
    // 1.0.
    out[name] = *component;
  }
  return out;
}

// The shape that projectSnapshot, getSelection and selectPage share. An item uid that no longer
// resolves gives an empty "items" array, and no selected tresk gives a null "treskUid".
json::object selectionJson(Project& project) {
  json::array items;
  if (const Item* selected = findItem(project, project.selectedItemUid)) items.push_back(itemSummary(*selected));
  json::value tresk;
  if (!project.selectedTreskUid.empty()) tresk = project.selectedTreskUid;
  return {{"items", std::move(items)}, {"treskUid", std::move(tresk)}};
}

// Lists pages depth first, each parent before its children. The pointers refer to elements inside
// the project's vectors, so they are good only until one of those vectors grows, shrinks or is
// reordered.
void collectPages(std::vector<Item>& pages, std::vector<Item*>& out) {
  for (auto& p : pages) {
    out.push_back(&p);
    collectPages(p.children, out);
  }
}

// Carries the uid of the enclosing page down the recursion and returns it when the page turns up.
// The empty string means either a top-level page or no such page, so a caller that must tell the
// two apart has to look the page up first.
std::string parentPageUid(const std::vector<Item>& pages, const std::string& uid, const std::string& parent = "") {
  for (const auto& p : pages) {
    if (p.uid == uid) return parent;
    if (std::string found = parentPageUid(p.children, uid, p.uid); !found.empty()) return found;
  }
  return "";
}

// A tresk together with the tresks that enclose it, outermost first, so that matchTresks can test
// "ancestor" without searching the tree again.
struct Placed {
  const Tresk* tresk;
  std::vector<const Tresk*> ancestors;
};

// Walks the tree depth first, which gives page order. `ancestors` works as a stack: each tresk is
// recorded with a copy of it, pushed while its children are visited and popped afterwards, so
// siblings see the same stack. The caller starts with an empty one.
void flatten(const std::vector<Tresk>& list, std::vector<const Tresk*>& ancestors, std::vector<Placed>& out) {
  for (const auto& t : list) {
    out.push_back({&t, ancestors});
    ancestors.push_back(&t);
    flatten(t.children, ancestors, out);
    ancestors.pop_back();
  }
}

// Typed access to a command's arguments; an explicit null counts as absent.
class Arguments {
 public:
  // Only a reference is kept, so the JSON object must outlive this view. That holds for the
  // arguments of a request and for the nested objects the handlers wrap.
  explicit Arguments(const json::object& object) : object_(object) {}

  // Every other accessor goes through here, which is how {"title": null} comes to behave like a
  // missing title throughout.
  const json::value* find(std::string_view name) const {
    const json::value* v = object_.if_contains(name);
    return v && !v->is_null() ? v : nullptr;
  }

  // Absent gives nullopt, but a value of the wrong type fails the command, so a mistyped argument
  // is never silently replaced by a default.
  std::optional<std::string> string(std::string_view name) const {
    const json::value* v = find(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail("Argument " + quoted(name) + " must be a string.");
    return text(v->get_string());
  }

  // By default "" is refused as well, since the uids and file URLs read through here must not be
  // empty; setTreskTextArea passes allowEmpty because clearing a text is a valid edit.
  std::string requiredString(std::string_view name, bool allowEmpty = false) const {
    auto s = string(name);
    if (!s) fail("Missing argument " + quoted(name) + ".");
    if (s->empty() && !allowEmpty) fail("Argument " + quoted(name) + " must not be empty.");
    return *s;
  }

  std::optional<bool> boolean(std::string_view name) const {
    const json::value* v = find(name);
    if (!v) return std::nullopt;
    if (!v->is_bool()) fail("Argument " + quoted(name) + " must be true or false.");
    return v->get_bool();
  }

  // Reads a one-based position. 2 and 2.0 both give 2, while 0, 2.5 and "2" fail. The upper limit
  // of 1e9 keeps the conversion to size_t in range; whether the position exists in a given list is
  // left to the caller.
  std::optional<std::size_t> index(std::string_view name) const {
    const json::value* v = find(name);
    if (!v) return std::nullopt;
    const auto n = number(*v);
    if (!n || *n < 1 || std::floor(*n) != *n || *n > 1e9) {
      fail("Argument " + quoted(name) + " must be a whole number of at least 1.");
    }
    return static_cast<std::size_t>(*n);
  }

  std::size_t requiredIndex(std::string_view name) const {
    auto i = index(name);
    if (!i) fail("Missing argument " + quoted(name) + ".");
    return *i;
  }

  // An object or array member: null when absent and not required.
  const json::object* object(std::string_view name, bool required = false) const {
    // With `required` set the result is never null, because present throws first. Handlers rely on
    // this when they dereference the result directly.
    const json::value* v = present(name, required, json::kind::object, "an object");
    return v ? &v->get_object() : nullptr;
  }
  const json::array* array(std::string_view name, bool required = false) const {
    const json::value* v = present(name, required, json::kind::array, "an array");
    return v ? &v->get_array() : nullptr;
  }

  // "inside", "before", "after", or empty when absent.
  std::string placement() const {
    // Returns "" instead of a default because the default depends on whether a target was named;
    // insertTresks and movePage settle it.
    auto p = string("placement");
    if (!p) return "";
    if (*p != "inside" && *p != "before" && *p != "after") {
      fail("Argument \"placement\" must be \"inside\", \"before\" or \"after\".");
    }
    return *p;
  }

 private:
  // Checks for absence before type, so a required member that is null is reported as missing, not
  // as having the wrong type.
  const json::value* present(std::string_view name, bool required, json::kind kind, const char* what) const {
    const json::value* v = find(name);
    if (!v && required) fail("Missing argument " + quoted(name) + ".");
    if (v && v->kind() != kind) fail("Argument " + quoted(name) + " must be " + what + ".");
    return v;
  }

  const json::object& object_;
};

// ---- Lookups ----

Project& project(AgentState& s, const Arguments& args) {
  // Without projectUid the first project is used, the one that listProjects reports as frontmost.
  // This needs at least one project in the state, because front() on an empty vector is undefined.
  const auto uid = args.string("projectUid");
  if (!uid) return s.projects.front();
  for (auto& p : s.projects) {
    if (p.uid == *uid) return p;
  }
  fail("No open project with uid " + quoted(*uid) + ".");
}

// Settles the page a command works on, in this order: "pageUid", then the uid in "page", then its
// title, then the selected page. A uid or title that matches nothing fails; it does not fall back
// to the selection.
Item& page(Project& project, const Arguments& args) {
  std::optional<std::string> uid = args.string("pageUid");
  std::optional<std::string> title;
  // "page" is read, and its type checked, even when pageUid is given, but its contents count only
  // without one.
  if (const json::object* ref = args.object("page"); ref && !uid) {
    const Arguments pageRef(*ref);
    uid = pageRef.string("uid");
    title = pageRef.string("title");
    if (!uid && !title) fail("Argument \"page\" needs a uid or a title.");
  }
  if (uid) {
    if (Item* p = findPage(project, *uid)) return *p;
    fail("No page with uid " + quoted(*uid) + ".");
  }
  // Titles need not be unique, so all matches are collected. One match is used; several fail with
  // the candidates in the reply, so that the client can repeat the call with a uid.
  if (title) {
    std::vector<Item*> pages, matches;
    collectPages(project.pages, pages);
    for (Item* p : pages) {
      if (sameText(p->title, *title)) matches.push_back(p);
    }
    if (matches.size() == 1) return *matches.front();
    if (matches.empty()) fail("No page titled " + quoted(*title) + ".");
    json::array candidates;
    for (Item* p : matches) candidates.push_back(itemSummary(*p));
    fail("Several pages are titled " + quoted(*title) + "; give the page uid.", {{"candidates", candidates}});
  }
  // The selected item may also be something other than a page, for instance an image that
  // importFile selected, so the result still has to be tested.
  if (Item* selected = findPage(project, project.selectedItemUid)) return *selected;
  fail("No page is selected; give pageUid.");
}

// Finds the placed tresk named by a uid argument. The search is limited to one page only if the
// client named a page; the selected page is not assumed, so a uid alone is enough. The result
// refers into the project's vectors and must be used before they change.
TreskSpot tresk(Project& project, const Arguments& args, std::string_view member = "uid") {
  const std::string uid = args.requiredString(member);
  Item* host = (args.find("pageUid") || args.find("page")) ? &page(project, args) : nullptr;
  if (auto spot = findTresk(project, uid, host)) return *spot;
  if (host) fail("No tresk with uid " + quoted(uid) + " on " + describe(*host) + ".");
  // Reached only when the tresk lookup failed; it tells a client that passed the uid of a page,
  // image or other item what went wrong.
  if (findItem(project, uid)) fail(quoted(uid) + " is a source-list item, not a placed tresk.");
  fail("No placed tresk with uid " + quoted(uid) + ".");
}

// Accepts the exact library uid or the title in any case, and the first entry that fits either
// wins. The entry is a shared template: callers copy it and leave it as it is.
const Tresk& libraryEntry(const AgentState& s, const std::string& uidOrTitle) {
  for (const auto& entry : s.library) {
    if (entry.libraryUid == uidOrTitle || sameText(entry.libraryTitle, uidOrTitle)) return entry;
  }
  fail("No installed tresk " + quoted(uidOrTitle) + "; listRevozo lists the installed tresks.");
}

Property& property(Tresk& tresk, const std::string& uidOrTitle) {
  // Uids are tried on all properties before any title, so an exact uid always wins, even over an
  // earlier property whose title happens to be the same text.
  for (auto& p : tresk.properties) {
    if (p.uid == uidOrTitle) return p;
  }
  for (auto& p : tresk.properties) {
    if (sameText(p.title, uidOrTitle)) return p;
  }
  // Listing the valid uids in the message lets the client correct the name without another call.
  std::vector<std::string> names;
  for (const auto& p : tresk.properties) names.push_back(p.uid);
  fail(describe(tresk) + " has no property " + quoted(uidOrTitle) +
       (names.empty() ? "; it has no properties." : "; its properties are " + joined(names) + "."));
}

std::string newUid(AgentState& s, std::string_view prefix) {
  // One counter serves all prefixes and only goes up: after 4, a page gets "page-5" and the next
  // tresk "tq-6". Numbers are not reused after a deletion, and a command that fails after taking
  // one leaves a gap.
  return std::string(prefix) + "-" + std::to_string(++s.uidCounter);
}

// ---- Builders ----

Tresk instantiate(AgentState& s, const std::string& libraryUidOrTitle) {
  // Copies the library entry, with its default property values, text areas and slots, so later
  // edits to the placed tresk do not touch the library.
  Tresk t = libraryEntry(s, libraryUidOrTitle);
  t.uid = newUid(s, "tq");
  return t;
}

// Copies a whole subtree and gives every tresk in it a new uid. Lookups go by uid, so a kept one
// would make the copy and its original impossible to tell apart. Other members are carried over,
// so a copied Partial reference still points to the same Partial.
Tresk copyTresk(AgentState& s, const Tresk& tresk) {
  Tresk t = tresk;
  t.uid = newUid(s, "tq");
  for (auto& child : t.children) child = copyTresk(s, child);
  return t;
}

Item copyItem(AgentState& s, const Item& item) {
  // Maps an item's kind to the uid prefix used where such items are first created, so that copies
  // look like any other item of their kind.
  static const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"Page", "page"}, {"Partial", "partial"}, {"Layout", "layout"}, {"Image", "img"}, {"Asset", "asset"}};
  Item copy = item;
  for (const auto& [kind, prefix] : prefixes) {
    if (kind == item.kind) copy.uid = newUid(s, prefix);
  }
  // Child pages and placed tresks are renumbered too. Each element is replaced by a copy of
  // itself, so order and nesting stay as they were.
  for (auto& child : copy.children) child = copyItem(s, child);
  for (auto& t : copy.tresks) t = copyTresk(s, t);
  return copy;
}

// Checks a client's value against the kind of the property and returns the form to store. It
// writes nothing itself, which lets setTreskProperties check a whole batch before applying it. A
// value that does not fit fails the command.
json::value coerce(Project& project, const Property& p, const json::value& input) {
  const std::string& kind = p.kind;
  const std::size_t n = arity(kind);
  // Declared to return a value only so that it can stand in a return statement or a conditional
  // expression; fail always throws.
  auto expected = [&](const std::string& what) -> json::value {
    fail("Property " + quoted(p.title) + " (" + kind + ") expects " + what + ".");
  };
  // Applies `one` to the input, or to each of exactly n elements for the -N kinds.
  auto each = [&](auto one, const std::string& what) -> json::value {
    // The plain kinds take the bare value, not an array of one. For "number-2", [3, 4.5] passes,
    // while [3] and a bare 3 fail.
    if (n == 1) {
      auto v = one(input);
      return v ? json::value(*v) : expected(what);
    }
    const json::array* a = input.if_array();
    if (!a || a->size() != n) return expected("an array of exactly " + std::to_string(n) + " values, each " + what);
    json::array out;
    for (const auto& element : *a) {
      auto v = one(element);
      // A single bad element refuses the whole array; no partial result is stored.
      if (!v) return expected("an array of exactly " + std::to_string(n) + " values, each " + what);
      out.push_back(*v);
    }
    return out;
  };

  if (kind == "link") {
    // A bare string is short for a remote link without attributes. The URL's syntax is not
    // checked. An empty string matches none of the forms and reaches the failure at the end of
    // this block.
    if (input.is_string() && !input.get_string().empty()) {
      return json::object{{"kind", "remote"}, {"href", input}, {"attributes", json::object()}};
    }
    const json::object* o = input.if_object();
    // Stays empty when the input is no object or has no "kind" string. That is why the conditions
    // below may use `o` without a null test: a kind of "remote" or "local" proves that it is set.
    const std::string linkKind = o && o->contains("kind") && o->at("kind").is_string() ? text(o->at("kind").get_string()) : "";
    json::value attributes = json::object();
    if (o && o->contains("attributes")) attributes = o->at("attributes");
    if (linkKind == "remote" && o->contains("href") && o->at("href").is_string() && attributes.is_object()) {
      return json::object{{"kind", "remote"}, {"href", o->at("href")}, {"attributes", attributes}};
    }
    if (linkKind == "local" && o->contains("uid") && o->at("uid").is_string() && attributes.is_object()) {
      const std::string uid = text(o->at("uid").get_string());
      // A local link has to resolve at the time it is set, and to something a link can open: a
      // Partial or Layout is refused even though its uid exists.
      const Item* target = findItem(project, uid);
      if (!target || (target->kind != "Page" && target->kind != "Image" && target->kind != "Asset")) {
        fail("Local link uid " + quoted(uid) + " must identify a page, image, or asset in this project.");
      }
      return json::object{{"kind", "local"}, {"uid", uid}, {"attributes", attributes}};
    }
    return expected("a URL string, {kind: remote, href, attributes} or {kind: local, uid, attributes}");
  }
  // rfind with position 0 is a prefix test, so this covers "color" as well as "color-N"; each
  // applies the count.
  if (kind.rfind("color", 0) == 0) {
    return each(parseColor, "{colorSpace: srgb, red, green, blue, alpha} with 0...1 components, or #RRGGBB / #RRGGBBAA");
  }
  if (kind.rfind("number", 0) == 0) {
    // Uses number only as a test and returns the original value, so integers are stored as
    // integers.
    return each([](const json::value& v) { return number(v) ? std::optional(v) : std::nullopt; }, "a number");
  }
  if (kind == "string") return input.is_string() ? input : expected("a string");
  if (kind == "date") {
    if (!input.is_string()) return expected("an ISO-8601 date-time string");
    checkDate(text(input.get_string()));
    return input;
  }
  // Stores the option's title in its own spelling, whichever way it was chosen. With the options
  // Small and Large, "large" and 2 both store "Large"; 0, 3 and 1.5 fail.
  if (kind == "select") {
    if (input.is_string()) {
      for (const auto& choice : p.choices) {
        if (sameText(choice, text(input.get_string()))) return json::value(choice);
      }
    } else if (const auto i = number(input); i && *i >= 1 && *i <= static_cast<double>(p.choices.size()) && std::floor(*i) == *i) {
      return json::value(p.choices[static_cast<std::size_t>(*i) - 1]);
    }
    return expected("one of its option titles (" + joined(p.choices) + ") or a one-based index");
  }
  // Button, checkbox and radio controls and image properties have commands of their own.
  const char* command = kind == "image" ? "setTreskImageProperty" : "setTreskBoolean";
  // Reached by the kinds not handled above. They are refused here, and so in setTreskProperties
  // and addRevozo too, with a pointer to the command that does set them.
  fail("Property " + quoted(p.title) + " (" + kind + ") is set with " + command + ".");
}

// Builds a tresk and its nested tresks from a JSON description without touching the project, which
// is only read to check local links. `where` is the node's path in the request, such as
// "revozo[0].revozo[2]", and starts the error message.
Tresk buildNode(AgentState& s, Project& project, const json::value& node, const std::string& where) {
  Tresk t;
  const json::array* nested = nullptr;
  try {
    const json::object* o = node.if_object();
    if (!o) fail("each tresk node must be an object.");
    const Arguments n(*o);
    // The node's "treskUid" names a library entry by uid or title, not a placed tresk; the new
    // tresk gets its own uid.
    t = instantiate(s, n.requiredString("treskUid"));
    if (const json::object* properties = n.object("properties")) {
      for (const auto& member : *properties) {
        Property& p = property(t, std::string(member.key()));
        p.value = coerce(project, p, member.value());
      }
    }
    // The list form, for settings that name a property by uid or title. It runs after
    // "properties", so when both set the same property the value given here stays.
    if (const json::array* settings = n.array("propertySettings")) {
      for (const auto& setting : *settings) {
        if (!setting.is_object()) fail("each property setting must be an object.");
        // Inside this loop `s` is the setting's arguments and hides the agent state of the same
        // name.
        const Arguments s(setting.get_object());
        auto key = s.string("uid");
        if (!key) key = s.string("title");
        if (!key) fail("a property setting needs a uid or a title.");
        // Read directly instead of through Arguments::find, so an explicit null counts as a given
        // value and gets coerce's message about the expected type, not the one about a missing
        // value.
        const json::value* value = setting.get_object().if_contains("value");
        if (!value) fail("the property setting for " + quoted(*key) + " has no value.");
        Property& p = property(t, *key);
        p.value = coerce(project, p, *value);
      }
    }
    nested = n.array("revozo");
    // Checked inside the try block so that the message carries this node's path. An empty "revozo"
    // array is accepted on any tresk.
    if (nested && !nested->empty() && !t.container) fail(describe(t) + " cannot hold nested tresks.");
  } catch (CommandError& e) {
    // Changes the exception in place and rethrows the same object, so its details survive.
    e.message = where + ": " + e.message;
    throw;
  }
  // Children are built outside the try block: their errors already carry a full path, and catching
  // them here would put this node's path in front a second time.
  if (nested) {
    for (std::size_t i = 0; i < nested->size(); ++i) {
      t.children.push_back(buildNode(s, project, (*nested)[i], where + ".revozo[" + std::to_string(i) + "]"));
    }
  }
  return t;
}

void insertTresks(Project& project, Item& host, const std::optional<std::string>& over,
                             const std::string& placement, std::vector<Tresk> tresks) {
  // Without a placement, a named target means "after" it, and no target means "inside" the page,
  // at its end.
  const std::string where = placement.empty() ? (over ? "after" : "inside") : placement;
  if (!over) {
    if (where != "inside") fail("Placement " + quoted(where) + " needs overTreskUid.");
    host.tresks.insert(host.tresks.end(), std::make_move_iterator(tresks.begin()), std::make_move_iterator(tresks.end()));
    return;
  }
  // The target is looked up on the host only, so a uid from another page fails here. All checks
  // come before the insertion, and a failure leaves the page as it was.
  const auto spot = findTresk(project, *over, &host);
  if (!spot) fail("No tresk with uid " + quoted(*over) + " on " + describe(host) + ".");
  std::vector<Tresk>* list = spot->siblings;
  // In the list a, b, c with b as target, index is 1: "after" inserts at 2 and "before" at 1.
  // Several tresks go in as one block and keep their order.
  std::size_t at = spot->index + (where == "after" ? 1 : 0);
  if (where == "inside") {
    Tresk& target = spot->tresk();
    if (!target.container) fail(describe(target) + " cannot hold other tresks.");
    // For "inside", the list and position worked out above are replaced: the tresks go at the end
    // of the target's own children.
    list = &target.children;
    at = list->size();
  }
  list->insert(list->begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(tresks.begin()),
               std::make_move_iterator(tresks.end()));
}

// Describes a file by its URL alone; the file is not opened and need not exist. The extension
// decides between Image and Asset, and the caller adds the item to the matching list.
Item importedItem(AgentState& s, const std::string& fileUrl, bool imagesOnly) {
  static const std::set<std::string> imageTypes = {"png", "jpg", "jpeg", "gif", "webp", "svg", "heic", "tiff"};
  static const std::set<std::string> assetTypes = {"pdf", "zip", "mp3", "mp4", "mov", "css", "js", "json",
                                                   "txt", "csv", "woff", "woff2", "ttf", "otf", "ico"};
  constexpr std::string_view scheme = "file://";
  if (fileUrl.rfind(scheme, 0) != 0 || fileUrl.size() == scheme.size()) {
    fail("Argument \"fileUrl\" must be a local file URL such as file:///Users/me/photo.png.");
  }
  const std::string name = fileUrl.substr(fileUrl.find_last_of('/') + 1);
  if (name.empty()) fail(quoted(fileUrl) + " names a folder, not a file.");
  const auto dot = name.find_last_of('.');
  // A name without a dot has an empty type, which is in neither set and so ends in one of the
  // failures below.
  const std::string type = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
  Item item;
  item.title = name;
  item.attributes = {{"fileName", name}, {"sourceUrl", fileUrl}};
  if (imageTypes.count(type)) {
    item.kind = "Image";
    item.uid = newUid(s, "img");
    item.attributes["altText"] = "";
  } else if (!imagesOnly && assetTypes.count(type)) {
    item.kind = "Asset";
    item.uid = newUid(s, "asset");
  } else if (imagesOnly) {
    fail(quoted(name) + " is not an image file (png, jpg, jpeg, gif, webp, svg, heic or tiff).");
  } else {
    fail("Cannot import " + quoted(name) + ": unsupported file type.");
  }
  return item;
}

// Call only after every other check of the command: a fileUrl adds an image to the project.
Item& imageSource(AgentState& s, Project& project, const Arguments& args) {
  // Takes the image either from the project by uid or from a file, which is imported first.
  const auto imageUid = args.string("imageUid");
  const auto fileUrl = args.string("fileUrl");
  // The two flags are equal when both or neither are given, and both cases are errors.
  if (imageUid.has_value() == fileUrl.has_value()) fail("Give exactly one of imageUid or fileUrl.");
  if (imageUid) {
    Item* image = findItem(project, *imageUid);
    if (!image || image->kind != "Image") fail("No project image with uid " + quoted(*imageUid) + ".");
    return *image;
  }
  // push_back may move the existing images, so no reference into the image list may be held across
  // this call. The returned reference is good until the list changes again.
  project.images.push_back(importedItem(s, *fileUrl, true));
  return project.images.back();
}

// ---- Projects, items and selection ----

json::object ping(AgentState& s, const Arguments&) {
  return {{"agent", "revozo-agent-demo"}, {"message", "The demo agent bridge is reachable."},
          {"projectCount", s.projects.size()}};
}

json::object listProjects(AgentState& s, const Arguments&) {
  json::array out;
  for (std::size_t i = 0; i < s.projects.size(); ++i) {
    Project& p = s.projects[i];
    std::vector<Item*> pages;
    // Counts pages at all levels, not only the top-level ones.
    collectPages(p.pages, pages);
    out.push_back(json::object{{"uid", p.uid}, {"title", p.title}, {"path", p.path},
                               {"pageCount", pages.size()}, {"frontmost", i == 0}});
  }
  return {{"projects", std::move(out)}};
}

// Describes the library, not the placed tresks: only property names and kinds and the number of
// text areas and image slots, which is what a client needs to write an addRevozo request.
json::object listRevozo(AgentState& s, const Arguments&) {
  json::array out;
  for (const auto& entry : s.library) {
    json::array properties;
    for (const auto& p : entry.properties) {
      properties.push_back(json::object{{"uid", p.uid}, {"title", p.title}, {"kind", p.kind}});
    }
    out.push_back(json::object{{"uid", entry.libraryUid}, {"title", entry.libraryTitle},
                               {"container", entry.container}, {"properties", std::move(properties)},
                               {"textAreaCount", entry.textAreas.size()}, {"imageSlotCount", entry.imageSlots.size()}});
  }
  return {{"revozo", std::move(out)}};
}

// Pages are sent as trees because they nest; the other four kinds are flat lists of summaries.
// Placed tresks have their own command, getPageRevozOnapshot.
json::object projectSnapshot(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  auto list = [](const std::vector<Item>& items, bool tree) {
    json::array out;
    for (const auto& i : items) out.push_back(tree ? itemTree(i) : itemSummary(i));
    return out;
  };
  return {{"project", json::object{{"uid", p.uid}, {"title", p.title}, {"path", p.path}}},
          {"pages", list(p.pages, true)},
          {"partials", list(p.partials, false)},
          {"layouts", list(p.layouts, false)},
          {"images", list(p.images, false)},
          {"assets", list(p.assets, false)},
          {"selection", selectionJson(p)}};
}

json::object getSelection(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  return {{"projectUid", p.uid}, {"selection", selectionJson(p)}};
}

json::object getItem(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  const Item* item = findItem(p, uid);
  if (!item) {
    // A tresk uid is an easy mistake here, so it gets a message that names the right commands.
    if (findTresk(p, uid)) {
      fail(quoted(uid) + " is a placed tresk, not a source-list item; use getPageRevozOnapshot or getTreskProperties.");
    }
    fail("No item with uid " + quoted(uid) + ".");
  }
  return {{"item", itemDetail(*item, parentPageUid(p.pages, uid))}};
}

json::object selectPage(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  Item* target = findPage(p, uid);
  if (!target) fail("No page with uid " + quoted(uid) + ".");
  p.selectedItemUid = uid;
  // The selected tresk survives only if it is on the newly selected page; otherwise the two
  // selections would disagree.
  if (!findTresk(p, p.selectedTreskUid, target)) p.selectedTreskUid.clear();
  return {{"selection", selectionJson(p)}};
}

json::object setItemProperties(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  const json::object& properties = *args.object("properties", true);
  Item* item = findItem(p, uid);
  if (!item) {
    if (findTresk(p, uid)) fail(quoted(uid) + " is a placed tresk; use setTreskProperties for tresks.");
    fail("No item with uid " + quoted(uid) + ".");
  }
  if (properties.empty()) fail("Argument \"properties\" names no property to set.");
  // Every kind of item has a title. The rest depends on the kind, so Partials and Layouts accept
  // the title alone. A name outside this list is refused, which keeps arbitrary members out of the
  // attributes.
  std::vector<std::string> allowed = {"title"};
  if (item->kind == "Page") allowed.insert(allowed.end(), {"fileName", "hidden", "layoutUid"});
  if (item->kind == "Image") allowed.insert(allowed.end(), {"fileName", "altText"});
  if (item->kind == "Asset") allowed.push_back("fileName");
  // Every value is checked before any is applied.
  for (const auto& [key, value] : properties) {
    const std::string name(key);
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      fail("Property " + quoted(name) + " cannot be set on a " + item->kind + "; allowed: " + joined(allowed) + ".");
    }
    // Only altText may be an empty string, which is also what a newly imported image has. "hidden"
    // has to be a boolean, and the remaining properties need text.
    const bool ok = name == "hidden"   ? value.is_bool()
                    : name == "altText" ? value.is_string()
                                        : value.is_string() && !value.get_string().empty();
    if (!ok) fail("Property " + quoted(name) + " must be " + (name == "hidden" ? "true or false." : "a non-empty string."));
    // A layout is stored as a uid, so it has to name an existing Layout at the time it is set.
    if (name == "layoutUid") {
      const Item* layout = findItem(p, text(value.get_string()));
      if (!layout || layout->kind != "Layout") fail("No layout with uid " + quoted(text(value.get_string())) + ".");
    }
  }
  for (const auto& [key, value] : properties) {
    // The title is a field of the item, while the other properties live in its attributes object
    // under the same name.
    if (key == "title") {
      item->title = text(value.get_string());
    } else {
      item->attributes[key] = value;
    }
  }
  return {{"item", itemDetail(*item, parentPageUid(p.pages, uid))}};
}

// ---- Pages ----

json::object addPage(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const auto parentUid = args.string("parentUid");
  Item* parent = parentUid ? findPage(p, *parentUid) : nullptr;
  if (parentUid && !parent) fail("No page with uid " + quoted(*parentUid) + ".");
  Item page;
  page.uid = newUid(s, "page");
  page.kind = "Page";
  page.title = args.string("title").value_or("Untitled Page");
  if (page.title.empty()) fail("Argument \"title\" must not be empty.");
  // Deriving the file name from the uid keeps new pages from sharing one, whatever their titles
  // are.
  page.attributes = {{"fileName", page.uid + ".html"}, {"hidden", false}};
  std::vector<Item>& list = parent ? parent->children : p.pages;
  // The reply reads the page through list.back(), since the local variable is moved from here.
  list.push_back(std::move(page));
  return {{"page", itemDetail(list.back(), parentUid.value_or(""))}};
}

json::object deletePage(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  std::size_t index = 0;
  // Gives the vector that holds the page, either the project's or a parent's children, and the
  // position in it. Erasing needs both.
  std::vector<Item>* list = pageSiblings(p, uid, &index);
  if (!list) {
    if (const Item* other = findItem(p, uid)) fail(quoted(uid) + " is a " + other->kind + "; use deleteSourceItem.");
    fail("No page with uid " + quoted(uid) + ".");
  }
  // Counts top-level pages only, so the last one cannot go even if it has child pages, because
  // they would go with it. The fallback selection below relies on this when it takes the first
  // page.
  if (list == &p.pages && p.pages.size() == 1) {
    fail("A project keeps at least one page; add another top-level page before deleting " + quoted(p.pages[0].title) + ".");
  }
  // Collected only for the number in the reply: a page with two child pages counts as 3. The
  // pointers, and the page itself, are gone after the erase, so count and summary are taken before
  // it.
  std::vector<Item*> removed{&(*list)[index]};
  collectPages((*list)[index].children, removed);
  const json::object deleted = itemSummary((*list)[index]);
  const std::size_t count = removed.size();
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
  // The selected page may be the deleted one or one of its descendants, so the test is whether it
  // can still be found, not whether the uids are equal. The tresk selection is checked the same
  // way.
  if (!findItem(p, p.selectedItemUid)) p.selectedItemUid = p.pages.front().uid;
  if (!findTresk(p, p.selectedTreskUid)) p.selectedTreskUid.clear();
  return {{"deleted", deleted}, {"deletedPageCount", count}};
}

json::object movePage(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  const auto over = args.string("overPageUid");
  const std::string placement = args.placement().empty() ? "inside" : args.placement();
  std::size_t index = 0;
  std::vector<Item>* list = pageSiblings(p, uid, &index);
  if (!list) fail("No page with uid " + quoted(uid) + ".");
  if (over) {
    if (!findPage(p, *over)) fail("No page with uid " + quoted(*over) + ".");
    // Without this check the target would be taken out together with the moved page, and the
    // search for it after the erase would find nothing.
    if (pageContains((*list)[index], *over)) {
      fail("Cannot move page " + quoted((*list)[index].title) + " relative to itself or one of its own child pages.");
    }
  } else if (placement != "inside") {
    fail("Placement " + quoted(placement) + " needs overPageUid.");
  }
  // All checks are done at this point. From here until the page is inserted again it exists only
  // in this variable, so nothing in between may fail.
  Item moved = std::move((*list)[index]);
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
  const json::object summary = itemSummary(moved);
  if (!over) {
    // Without a target the page goes to the end of the top level, even if it was a child page
    // before.
    p.pages.push_back(std::move(moved));
  } else if (placement == "inside") {
    // The target is looked up again by uid, because the erase may have shifted it and made earlier
    // pointers and positions stale.
    findPage(p, *over)->children.push_back(std::move(moved));
  } else {
    // Moving A after C in A, B, C leaves B, C with C at index 1, so A goes in at 2 and the result
    // is B, C, A. The position C had before the erase would be one too far.
    std::vector<Item>* target = pageSiblings(p, *over, &index);
    target->insert(target->begin() + static_cast<std::ptrdiff_t>(index + (placement == "after" ? 1 : 0)), std::move(moved));
  }
  const std::string parent = parentPageUid(p.pages, uid);
  return {{"page", summary}, {"parentUid", parent.empty() ? json::value() : json::value(parent)}};
}

// ---- Partials, layouts, images and assets ----

json::object addPartial(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  Item partial;
  partial.kind = "Partial";
  partial.title = args.string("title").value_or("Untitled Partial");
  if (partial.title.empty()) fail("Argument \"title\" must not be empty.");
  partial.uid = newUid(s, "partial");
  p.partials.push_back(std::move(partial));
  return {{"item", itemDetail(p.partials.back(), "")}};
}

json::object createPartialFromRevozo(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  // Called only for its check. Without it, page would fall back to the selected page, and tresks
  // could be taken from a page the client did not name.
  args.requiredString("pageUid");
  Item& host = page(p, args);
  const json::array& uids = *args.array("treskUids", true);
  if (uids.empty()) fail("Argument \"treskUids\" must name at least one tresk.");
  const std::string title = args.string("title").value_or("Untitled Partial");
  std::vector<Tresk>* siblings = nullptr;
  std::vector<std::size_t> indices;
  // This loop only validates and collects positions, so a bad uid late in the list leaves the page
  // unchanged.
  for (const auto& v : uids) {
    if (!v.is_string()) fail("Argument \"treskUids\" must hold tresk uid strings.");
    const std::string uid = text(v.get_string());
    const auto spot = findTresk(p, uid, &host);
    if (!spot) fail("No tresk with uid " + quoted(uid) + " on " + describe(host) + ".");
    // Compares the address of the vector that holds each tresk: the same vector means the same
    // parent. A Partial is replaced by one reference, which can stand in one place only.
    if (siblings && spot->siblings != siblings) fail("The tresks must share one parent to become a Partial.");
    siblings = spot->siblings;
    // A uid given twice counts once; otherwise its tresk would be moved and erased twice.
    if (std::find(indices.begin(), indices.end(), spot->index) == indices.end()) indices.push_back(spot->index);
  }
  std::sort(indices.begin(), indices.end());  // page order, whatever order the uids came in

  Item partial;
  partial.uid = newUid(s, "partial");
  partial.kind = "Partial";
  partial.title = title;
  for (std::size_t i : indices) partial.tresks.push_back(std::move((*siblings)[i]));
  // Erased from the back so that the smaller positions stay valid. With positions 1 and 3, 3 goes
  // first and then 1; erasing 1 first would shift the tresk at 3 to 2.
  for (auto i = indices.rbegin(); i != indices.rend(); ++i) siblings->erase(siblings->begin() + static_cast<std::ptrdiff_t>(*i));
  Tresk reference;
  reference.uid = newUid(s, "tq");
  reference.libraryUid = "revozo.partial";
  reference.libraryTitle = "Partial";
  reference.userTitle = title;
  // This is the link between the two: the reference on the page holds the uid of the Partial that
  // now owns the tresks.
  reference.partialUid = partial.uid;
  // The smallest position is still valid after the erases, since nothing in front of it was
  // removed. The reference therefore stands where the first of the tresks was.
  siblings->insert(siblings->begin() + static_cast<std::ptrdiff_t>(indices.front()), reference);
  p.partials.push_back(std::move(partial));
  return {{"partial", itemDetail(p.partials.back(), "")}, {"reference", treskSummary(reference)}};
}

json::object addLayout(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  Item layout;
  layout.kind = "Layout";
  layout.title = args.string("title").value_or("Untitled Layout");
  if (layout.title.empty()) fail("Argument \"title\" must not be empty.");
  layout.uid = newUid(s, "layout");
  // A new layout starts with one Content tresk, marked as a container. It is copied into the
  // layout, not moved, because the reply describes it afterwards.
  Tresk content;
  content.uid = newUid(s, "tq");
  content.libraryUid = "revozo.content";
  content.libraryTitle = "Content";
  content.container = true;
  layout.tresks.push_back(content);
  p.layouts.push_back(std::move(layout));
  return {{"item", itemDetail(p.layouts.back(), "")}, {"contentTresk", treskSummary(content)}};
}

json::object deleteSourceItem(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  // The four source lists are searched in turn. Pages are left out, and the message after the loop
  // sends the client to deletePage.
  for (auto* list : {&p.partials, &p.layouts, &p.images, &p.assets}) {
    for (auto i = list->begin(); i != list->end(); ++i) {
      if (i->uid != uid) continue;
      // Taken before the erase, which destroys the item and invalidates the iterator; the function
      // therefore returns from inside the loop.
      const json::object deleted = itemSummary(*i);
      list->erase(i);
      if (p.selectedItemUid == uid) p.selectedItemUid.clear();
      return {{"deleted", deleted}};
    }
  }
  if (findPage(p, uid)) fail(quoted(uid) + " is a page; use deletePage.");
  fail("No Partial, Layout, or Image with uid " + quoted(uid) + ".");
}

json::object moveSourceItem(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  const auto before = args.string("beforeUid");
  for (auto* list : {&p.partials, &p.layouts, &p.images, &p.assets}) {
    auto from = std::find_if(list->begin(), list->end(), [&](const Item& i) { return i.uid == uid; });
    if (from == list->end()) continue;
    // With no beforeUid this is false for every item, so the find_if used for the insertion
    // returns end() and the item goes last.
    auto isBefore = [&](const Item& i) { return before && i.uid == *before; };
    if (before && std::none_of(list->begin(), list->end(), isBefore)) {
      fail(quoted(*before) + " is not in the same source-list tab as " + quoted(uid) + ".");
    }
    // An item placed before itself stays where it is. Without this test it would be erased first,
    // the search for its uid would fail, and it would end up last.
    if (!before || *before != uid) {
      Item moved = std::move(*from);
      list->erase(from);
      // The target position is searched for after the erase, because erasing invalidates iterators
      // from that point on.
      list->insert(std::find_if(list->begin(), list->end(), isBefore), std::move(moved));
    }
    json::array order;
    for (const auto& i : *list) order.emplace_back(i.uid);
    // The list cannot be empty here, since it holds the item just moved, so front() is valid.
    return {{"kind", list->front().kind}, {"order", std::move(order)}};
  }
  if (findPage(p, uid)) fail(quoted(uid) + " is a page; use movePage.");
  fail("No Partial, Layout, or Image with uid " + quoted(uid) + ".");
}

json::object duplicateItem(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  std::size_t index = 0;
  std::vector<Item>* list = pageSiblings(p, uid, &index);
  if (!list) {
    const Item* item = findItem(p, uid);
    if (!item) fail("No item with uid " + quoted(uid) + ".");
    list = sourceList(p, item->kind);
    // The items of a list lie side by side in memory, so the distance from the first one is the
    // index. This needs `item` to point into that same list, which its kind selects.
    index = static_cast<std::size_t>(item - list->data());
  }
  // The copy is complete before the insertion, which may move the original. Only the copied item's
  // own title gets " copy"; child pages keep theirs.
  Item copy = copyItem(s, (*list)[index]);
  copy.title += " copy";
  const auto at = list->insert(list->begin() + static_cast<std::ptrdiff_t>(index + 1), std::move(copy));
  return {{"item", itemDetail(*at, parentPageUid(p.pages, at->uid))}};
}

json::object importFile(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string fileUrl = args.requiredString("fileUrl");
  const bool select = args.boolean("select").value_or(false);
  // An unsupported file fails here, before the project changes. The kind found is always Image or
  // Asset, which picks the list on the next line.
  Item item = importedItem(s, fileUrl, false);
  std::vector<Item>& list = *sourceList(p, item.kind);
  list.push_back(std::move(item));
  if (select) p.selectedItemUid = list.back().uid;
  return {{"item", itemDetail(list.back(), "")}};
}

// ---- Placed tresks ----

json::object getPageSnapshot(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const Item& host = page(p, args);
  const TreskView view{args.boolean("includeProperties").value_or(false), args.boolean("includeDebug").value_or(false)};
  json::array tresks;
  // The third argument is the position of a top-level tresk as one-based text, "1" for the first.
  for (std::size_t i = 0; i < host.tresks.size(); ++i) tresks.push_back(treskJson(host.tresks[i], view, std::to_string(i + 1)));
  return {{"page", itemSummary(host)}, {"revozo", std::move(tresks)}};
}


// Every tresk on the page that meets the match, in page order; an ordinal then picks one.
std::vector<const Tresk*> matchTresks(const Project& project, const Item& page, const json::object& match) {
  static const std::vector<std::string> members = {"libraryUid", "libraryTitle", "userTitle", "ordinal",
                                                   "ancestor", "nearText", "selected", "recentlyAdded"};
  for (const auto& member : match) {
    // A misspelt member is refused. If it were ignored, the match would be wider than the client
    // meant and might pick the wrong tresk.
    if (std::find(members.begin(), members.end(), std::string(member.key())) == members.end()) {
      fail("Unknown match member " + quoted(member.key()) + "; use " + joined(members) + ".");
    }
  }
  const Arguments m(match);
  const auto libraryUid = m.string("libraryUid");
  const auto libraryTitle = m.string("libraryTitle");
  const auto userTitle = m.string("userTitle");
  const auto ancestor = m.string("ancestor");
  const auto nearText = m.string("nearText");
  const auto selected = m.boolean("selected");
  const auto recentlyAdded = m.boolean("recentlyAdded");

  std::vector<Placed> all;
  std::vector<const Tresk*> ancestors;
  flatten(page.tresks, ancestors, all);
  std::vector<const Tresk*> found;
  // All given conditions must hold, and absent ones are skipped, so an empty match object finds
  // every tresk on the page, nested ones included.
  for (const auto& [t, above] : all) {
    if (libraryUid && t->libraryUid != *libraryUid) continue;
    if (libraryTitle && !sameText(t->libraryTitle, *libraryTitle)) continue;
    if (userTitle && !sameText(t->userTitle, *userTitle)) continue;
    // Any enclosing tresk counts, not only the direct parent, and it may be named by its uid or
    // its user title.
    if (ancestor && std::none_of(above.begin(), above.end(), [&](const Tresk* a) {
          return a->uid == *ancestor || sameText(a->userTitle, *ancestor);
        })) {
      continue;
    }
    // Looks in the tresk's own title and text areas only, not in those of its neighbours or
    // children.
    if (nearText && !containsText(t->userTitle, *nearText) &&
        std::none_of(t->textAreas.begin(), t->textAreas.end(), [&](const TextArea& a) { return containsText(a.text, *nearText); })) {
      continue;
    }
    // Compares two booleans, so "selected": false asks for every tresk except the selected one.
    // "recentlyAdded" works the same way.
    if (selected && (t->uid == project.selectedTreskUid) != *selected) continue;
    if (recentlyAdded && (t->uid == project.recentTreskUid) != *recentlyAdded) continue;
    found.push_back(t);
  }
  const json::value* ordinal = m.find("ordinal");
  if (!ordinal) return found;
  // 0 stands for an invalid ordinal, as no valid one has that value: fractions, other strings and
  // 0 itself all end in the failure below.
  std::int64_t k = 0;
  if (const auto n = number(*ordinal); n && std::floor(*n) == *n) k = static_cast<std::int64_t>(*n);
  if (ordinal->is_string() && ordinal->get_string() == "first") k = 1;
  if (ordinal->is_string() && ordinal->get_string() == "last") k = -1;
  if (k == 0) fail("Match member \"ordinal\" must be a one-based number (negative counts from the end), \"first\" or \"last\".");
  const auto size = static_cast<std::int64_t>(found.size());
  // With nothing found, every ordinal is out of range, so an ordinal turns an empty match into an
  // error here instead of returning an empty list.
  if (k > size || -k > size) {
    fail(std::to_string(size) + " tresks on " + describe(page) + " match; ordinal " + std::to_string(k) + " is out of range.");
  }
  // With five tresks found, 2 gives index 1, -1 gives index 4 and -5 gives index 0.
  return {found[static_cast<std::size_t>(k > 0 ? k - 1 : size + k)]};
}

json::array candidateList(const std::vector<const Tresk*>& tresks) {
  json::array out;
  for (const Tresk* t : tresks) out.push_back(treskSummary(*t));
  return out;
}


// Looks up without changing the selection. Several matches are a normal reply with "ambiguous"
// set, whereas selectTresk treats them as an error, since it has to settle on one.
json::object resolveTreskReference(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const json::object& match = *args.object("match", true);
  const Item& host = page(p, args);
  const auto found = matchTresks(p, host, match);
  if (found.empty()) fail("No tresk on " + describe(host) + " matches the reference.");
  if (found.size() == 1) return {{"page", itemSummary(host)}, {"ambiguous", false}, {"tresk", treskSummary(*found[0])}};
  return {{"page", itemSummary(host)}, {"ambiguous", true}, {"candidates", candidateList(found)}};
}

json::object selectTresk(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const json::object* match = args.object("match");
  Item* host = nullptr;
  const Tresk* chosen = nullptr;
  // A uid wins over a match when both are given.
  if (args.find("uid")) {
    const TreskSpot spot = tresk(p, args);
    host = spot.host;
    chosen = &spot.tresk();
  } else if (match) {
    host = &page(p, args);
    const auto found = matchTresks(p, *host, *match);
    if (found.empty()) fail("No tresk on " + describe(*host) + " matches the reference.");
    if (found.size() > 1) {
      fail("The match is ambiguous: " + std::to_string(found.size()) + " tresks on " + describe(*host) +
               " match; refine it or add an ordinal.",
           {{"candidates", candidateList(found)}});
    }
    chosen = found.front();
  } else {
    fail("Give uid or match to choose a tresk.");
  }
  // The hosting item is selected along with the tresk, so the two parts of the selection stay
  // consistent.
  p.selectedItemUid = host->uid;
  p.selectedTreskUid = chosen->uid;
  return {{"page", itemSummary(*host)}, {"tresk", treskSummary(*chosen)}};
}

json::object addTresk(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  Item& host = page(p, args);
  const std::string placement = args.placement();
  Tresk t = instantiate(s, args.requiredString("treskUid"));
  const json::object added = treskSummary(t);
  // The braces copy the tresk into the list, so `t` still has its uid for the line below.
  // recentTreskUid is what the "recentlyAdded" match looks at, and it is set only once the
  // insertion has succeeded.
  insertTresks(p, host, args.string("overTreskUid"), placement, {t});
  p.recentTreskUid = t.uid;
  return {{"page", itemSummary(host)}, {"tresk", added}};
}

json::object addRevozo(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  Item& host = page(p, args);
  const std::string placement = args.placement();
  const json::array& nodes = *args.array("revozo", true);
  if (nodes.empty()) fail("Argument \"revozo\" must hold at least one tresk node.");
  // All nodes are built before any is inserted, so an error in the last one leaves the page
  // without the earlier ones.
  std::vector<Tresk> built;
  json::array added;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    built.push_back(buildNode(s, p, nodes[i], "revozo[" + std::to_string(i) + "]"));
    added.push_back(treskJson(built.back(), TreskView{}));
  }
  // Saved before the vector is moved away. With several top-level nodes, only the last counts as
  // recently added.
  const std::string last = built.back().uid;
  insertTresks(p, host, args.string("overTreskUid"), placement, std::move(built));
  p.recentTreskUid = last;
  return {{"page", itemSummary(host)}, {"revozo", std::move(added)}};
}

json::object deleteTresk(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const TreskSpot spot = tresk(p, args);
  const json::object deleted = treskSummary(spot.tresk());
  spot.siblings->erase(spot.siblings->begin() + static_cast<std::ptrdiff_t>(spot.index));
  // The deleted tresk may have held the selected or the recently added one among its children, so
  // both uids are looked up again instead of being compared with the deleted uid.
  if (!findTresk(p, p.selectedTreskUid)) p.selectedTreskUid.clear();
  if (!findTresk(p, p.recentTreskUid)) p.recentTreskUid.clear();
  return {{"deleted", deleted}, {"from", itemSummary(*spot.host)}};
}

json::object moveTresk(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const std::string uid = args.requiredString("uid");
  const auto spot = findTresk(p, uid);  // pageUid names the destination, not where the tresk is now
  if (!spot) fail("No placed tresk with uid " + quoted(uid) + ".");
  Item& destination = args.find("pageUid") ? page(p, args) : *spot->host;
  const auto over = args.string("overTreskUid");
  const std::string placement = args.placement();
  // These checks cover each way insertTresks can fail. They have to come first because the tresk
  // is taken out before that call, and a failure there would lose it.
  if (over) {
    if (treskContains(spot->tresk(), *over)) {
      fail("Cannot move " + describe(spot->tresk()) + " relative to itself or one of its own children.");
    }
    const auto target = findTresk(p, *over, &destination);
    if (!target) fail("No tresk with uid " + quoted(*over) + " on " + describe(destination) + ".");
    if (placement == "inside" && !target->tresk().container) fail(describe(target->tresk()) + " cannot hold other tresks.");
  } else if (!placement.empty() && placement != "inside") {
    fail("Placement " + quoted(placement) + " needs overTreskUid.");
  }
  // The target is passed on as a uid and found again after the erase, which may have shifted it:
  // moving a after c in a, b, c leaves c at index 1, and a goes in at 2. Without a target the
  // tresk goes to the end of the page's top level.
  Tresk moved = std::move(spot->tresk());
  spot->siblings->erase(spot->siblings->begin() + static_cast<std::ptrdiff_t>(spot->index));
  const json::object summary = treskSummary(moved);
  insertTresks(p, destination, over, placement, {std::move(moved)});
  return {{"page", itemSummary(destination)}, {"tresk", summary}};
}

// ---- Tresk properties ----

json::object getTreskProperties(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const Tresk& t = tresk(p, args).tresk();
  json::array properties;
  for (const auto& prop : t.properties) properties.push_back(propertyJson(prop));
  return {{"tresk", treskSummary(t)}, {"properties", std::move(properties)}};
}

json::object setTreskProperties(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  Tresk& t = tresk(p, args).tresk();
  const json::object& settings = *args.object("properties", true);
  if (settings.empty()) fail("Argument \"properties\" names no property to set.");
  // Every value is checked before any is applied.
  std::vector<std::pair<Property*, json::value>> changes;
  // The stored pointers stay valid because no property is added or removed between the two loops.
  // If a uid and a title name the same property, both changes are applied in turn and the later
  // one stays.
  for (const auto& [key, value] : settings) {
    Property& prop = property(t, std::string(key));
    changes.emplace_back(&prop, coerce(p, prop, value));
  }
  json::array changed;
  for (auto& [prop, value] : changes) {
    prop->value = std::move(value);
    changed.push_back(propertyJson(*prop));
  }
  return {{"tresk", treskSummary(t)}, {"properties", std::move(changed)}};
}

// The property named by "propertyUid" on the tresk named by "uid"; a command that works on some
// kinds only names them in `kinds` and describes them in `what`.
Property& treskProperty(AgentState& s, const Arguments& args, std::initializer_list<std::string_view> kinds = {},
                        const char* what = "") {
  Project& p = project(s, args);
  Property& prop = property(tresk(p, args).tresk(), args.requiredString("propertyUid"));
  // An empty list of kinds accepts every property, which is how clearTreskProperty calls this.
  if (kinds.size() != 0 && std::find(kinds.begin(), kinds.end(), prop.kind) == kinds.end()) {
    fail("Property " + quoted(prop.title) + " is a " + prop.kind + " property, not " + what + ".");
  }
  return prop;
}

json::object setTreskBoolean(AgentState& s, const Arguments& args) {
  Property& prop = treskProperty(s, args, {"button", "checkbox", "radio"}, "a button, checkbox or radio group");
  const std::size_t index = args.requiredIndex("index");
  const auto value = args.boolean("value");
  if (!value) fail("Missing argument \"value\".");
  // The options are the controls' titles, and the property's value is an array with one boolean
  // for each. The write below relies on the two having the same length.
  if (index > prop.choices.size()) {
    fail("Property " + quoted(prop.title) + " has " + std::to_string(prop.choices.size()) + " controls; index " +
         std::to_string(index) + " is out of range.");
  }
  json::array& controls = prop.value.as_array();
  // Choosing a radio button switches the others off first: true, false, false with index 3 becomes
  // false, false, true. Setting one to false leaves the others alone, so a group can end up with
  // none chosen.
  if (prop.kind == "radio" && *value) {
    for (auto& c : controls) c = false;
  }
  controls[index - 1] = *value;
  return {{"property", propertyJson(prop)}};
}

json::object setTreskDate(AgentState& s, const Arguments& args) {
  Property& prop = treskProperty(s, args, {"date"}, "a date");
  const std::string date = args.requiredString("date");
  checkDate(date);
  prop.value = date;
  return {{"property", propertyJson(prop)}};
}

json::object clearTreskProperty(AgentState& s, const Arguments& args) {
  Property& prop = treskProperty(s, args);
  // Each property carries its own cleared value, so this works for every kind without a case for
  // each.
  prop.value = prop.clearValue;
  return {{"property", propertyJson(prop)}};
}

json::object setTreskSelect(AgentState& s, const Arguments& args) {
  Property& prop = treskProperty(s, args, {"select"}, "a popup menu");
  const Arguments selection(*args.object("selection", true));
  const auto title = selection.string("title");
  const auto index = selection.index("index");
  const auto position = selection.string("position");
  // The three flags add up as 0 or 1. Exactly one has to be given, and that is why the last branch
  // may dereference `position` without a test.
  if (title.has_value() + index.has_value() + position.has_value() != 1) {
    fail("Argument \"selection\" needs exactly one of title, index or position.");
  }
  std::optional<std::string> chosen;
  if (title) {
    for (const auto& c : prop.choices) {
      // Keeps the option's own spelling, not the client's, as coerce does for the same kind.
      if (sameText(c, *title)) chosen = c;
    }
    if (!chosen) {
      fail("Property " + quoted(prop.title) + " has no option titled " + quoted(*title) + "; its options are " +
           joined(prop.choices) + ".");
    }
  } else if (index) {
    if (*index > prop.choices.size()) {
      fail("Property " + quoted(prop.title) + " has " + std::to_string(prop.choices.size()) + " options; index " +
           std::to_string(*index) + " is out of range.");
    }
    chosen = prop.choices[*index - 1];
  } else if (*position == "first" || *position == "last") {
    // front() and back() need at least one option, so a select property must not have an empty
    // list of choices.
    chosen = *position == "first" ? prop.choices.front() : prop.choices.back();
  } else {
    fail("Selection \"position\" must be \"first\" or \"last\".");
  }
  prop.value = *chosen;
  return {{"property", propertyJson(prop)}};
}

// ---- Images and text areas ----

json::object getTreskImageSlots(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const Tresk& t = tresk(p, args).tresk();
  // A tresk can hold images in two ways, and the reply keeps them apart: slots are addressed by a
  // one-based imageIndex, image properties by their propertyUid.
  json::array slots, properties;
  for (std::size_t i = 0; i < t.imageSlots.size(); ++i) {
    // An empty string marks an empty slot internally; clients see null instead.
    const std::string& uid = t.imageSlots[i].imageUid;
    slots.push_back(json::object{{"imageIndex", i + 1}, {"title", t.imageSlots[i].title},
                                 {"imageUid", uid.empty() ? json::value() : json::value(uid)}});
  }
  for (const auto& prop : t.properties) {
    if (prop.kind == "image") {
      properties.push_back(json::object{{"propertyUid", prop.uid}, {"title", prop.title}, {"imageUid", prop.value}});
    }
  }
  return {{"tresk", treskSummary(t)}, {"imageSlots", std::move(slots)}, {"imageProperties", std::move(properties)}};
}

json::object setTreskImageProperty(AgentState& s, const Arguments& args) {
  Property& prop = treskProperty(s, args, {"image"}, "an image");
  // The property is resolved and its kind checked first, because imageSource may import a file
  // into the project and a later failure would leave that image behind.
  const Item& image = imageSource(s, project(s, args), args);
  prop.value = image.uid;
  return {{"property", propertyJson(prop)}, {"image", itemSummary(image)}};
}

json::object clearTreskImageProperty(AgentState& s, const Arguments& args) {
  Property& prop = treskProperty(s, args, {"image"}, "an image");
  // Null means no image here, the same form in which getTreskImageSlots reports it. The image
  // itself stays in the project.
  prop.value = nullptr;
  return {{"property", propertyJson(prop)}};
}


// Turns a one-based index into a slot. The index comes from requiredIndex and is at least 1, so
// the subtraction at the end cannot wrap around; only the upper bound is left to check.
ImageSlot& imageSlot(Tresk& t, std::size_t index) {
  if (t.imageSlots.empty()) fail(describe(t) + " has no image-content slots.");
  if (index > t.imageSlots.size()) {
    fail(describe(t) + " has " + std::to_string(t.imageSlots.size()) + " image-content slot(s); imageIndex " +
         std::to_string(index) + " is out of range.");
  }
  return t.imageSlots[index - 1];
}

json::object slotJson(const ImageSlot& slot, std::size_t index) {
  return {{"imageIndex", index}, {"title", slot.title},
          {"imageUid", slot.imageUid.empty() ? json::value() : json::value(slot.imageUid)}};
}


json::object setTreskContentImage(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  Tresk& t = tresk(p, args).tresk();
  const std::size_t index = args.requiredIndex("imageIndex");
  ImageSlot& slot = imageSlot(t, index);
  // Comes after the slot lookup for the same reason as in setTreskImageProperty: a wrong
  // imageIndex must not leave an imported image behind.
  const Item& image = imageSource(s, p, args);
  slot.imageUid = image.uid;
  return {{"imageSlot", slotJson(slot, index)}, {"image", itemSummary(image)}};
}

json::object clearTreskContentImage(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  Tresk& t = tresk(p, args).tresk();
  const std::size_t index = args.requiredIndex("imageIndex");
  ImageSlot& slot = imageSlot(t, index);
  slot.imageUid.clear();
  return {{"imageSlot", slotJson(slot, index)}};
}

json::object getTreskTextAreas(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  const Tresk& t = tresk(p, args).tresk();
  json::array areas;
  for (std::size_t i = 0; i < t.textAreas.size(); ++i) {
    areas.push_back(json::object{{"textIndex", i + 1}, {"title", t.textAreas[i].title}, {"text", t.textAreas[i].text}});
  }
  return {{"tresk", treskSummary(t)}, {"textAreas", std::move(areas)}};
}

json::object setTreskTextArea(AgentState& s, const Arguments& args) {
  Project& p = project(s, args);
  Tresk& t = tresk(p, args).tresk();
  const std::size_t index = args.requiredIndex("textIndex");
  // An empty text is allowed and clears the area; leaving the argument out is still an error.
  const std::string body = args.requiredString("text", true);
  if (t.textAreas.empty()) fail(describe(t) + " has no text areas.");
  if (index > t.textAreas.size()) {
    fail(describe(t) + " has " + std::to_string(t.textAreas.size()) + " text area(s); textIndex " +
         std::to_string(index) + " is out of range.");
  }
  t.textAreas[index - 1].text = body;
  return {{"textArea", json::object{{"textIndex", index}, {"title", t.textAreas[index - 1].title}, {"text", body}}}};
}

// One entry of the dispatch table. The name is a view and copies nothing, so it has to refer to
// text that lives as long as the table, as the string literals do.
struct Command {
  std::string_view name;
  json::object (*handler)(AgentState&, const Arguments&);
};

// The strings are the names clients send, and the function names play no part in the lookup. A new
// handler can be reached only once it has an entry here, which also makes it appear in
// DemoAgent::commands. Built on the first call and kept for the life of the process.
const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"ping", &ping},
      {"listProjects", &listProjects},
      {"listRevozo", &listRevozo},
      {"projectSnapshot", &projectSnapshot},
      {"getSelection", &getSelection},
      {"getItem", &getItem},
      {"selectPage", &selectPage},
      {"getPageRevozOnapshot", &getPageSnapshot},
      {"resolveTreskReference", &resolveTreskReference},
      {"selectTresk", &selectTresk},
      {"setItemProperties", &setItemProperties},
      {"addPage", &addPage},
      {"deletePage", &deletePage},
      {"movePage", &movePage},
      {"addPartial", &addPartial},
      {"createPartialFromRevozo", &createPartialFromRevozo},
      {"addLayout", &addLayout},
      {"deleteSourceItem", &deleteSourceItem},
      {"moveSourceItem", &moveSourceItem},
      {"duplicateItem", &duplicateItem},
      {"importFile", &importFile},
      {"addTresk", &addTresk},
      {"addRevozo", &addRevozo},
      {"deleteTresk", &deleteTresk},
      {"moveTresk", &moveTresk},
      {"getTreskProperties", &getTreskProperties},
      {"setTreskProperties", &setTreskProperties},
      {"setTreskBoolean", &setTreskBoolean},
      {"setTreskDate", &setTreskDate},
      {"clearTreskProperty", &clearTreskProperty},
      {"getTreskImageSlots", &getTreskImageSlots},
      {"setTreskImageProperty", &setTreskImageProperty},
      {"clearTreskImageProperty", &clearTreskImageProperty},
      {"setTreskContentImage", &setTreskContentImage},
      {"clearTreskContentImage", &clearTreskContentImage},
      {"setRevozOelect", &setTreskSelect},
      {"getTreskTextAreas", &getTreskTextAreas},
      {"setTreskTextArea", &setTreskTextArea},
  };
  return table;
}

}  // namespace

// Each agent starts with its own sample projects and library, held in memory only, so edits last
// no longer than the agent.
DemoAgent::DemoAgent() : state_{sampleProjects(), installedLibrary(), 0} {}

const std::vector<std::string_view>& DemoAgent::commands() {
  // Derived from the table once, so the list of names cannot drift from what handle accepts.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& c : commandTable()) out.push_back(c.name);
    return out;
  }();
  return names;
}

// Checks the outer shape of a request and passes it on to the other overload. Errors in the shape
// come back as replies; nothing is thrown for them.
json::object DemoAgent::handle(const json::value& request) {
  const json::object* o = request.if_object();
  if (!o) return failure("An agent request is a JSON object with \"command\" and \"arguments\".");
  const json::value* command = o->if_contains("command");
  if (!command || !command->is_string()) return failure("The request has no \"command\" string.");
  const json::value* arguments = o->if_contains("arguments");
  if (arguments && !arguments->is_null() && !arguments->is_object()) return failure("\"arguments\" must be an object.");
  // Stands in for arguments that are absent or null, so handlers always get an object and report
  // what they miss themselves.
  static const json::object none;
  return handle(text(command->get_string()), arguments && arguments->is_object() ? arguments->get_object() : none);
}

// Runs one command and turns its outcome into a reply. The handlers work directly on state_ and no
// lock is taken here, so calls on the same agent must not overlap.
json::object DemoAgent::handle(std::string_view command, const json::object& arguments) {
  const auto& table = commandTable();
  const auto entry = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == command; });
  if (entry == table.end()) return failure("Unknown command: " + std::string(command));
  try {
    json::object data = entry->handler(state_, Arguments(arguments));
    json::object reply{{"ok", true}};
    // The handler's members are laid beside "ok" at the top level, not nested under a key of their
    // own. A handler must therefore not return a member called "ok", which would overwrite the
    // flag.
    for (auto& member : data) reply[member.key()] = std::move(member.value());
    return reply;
  } catch (CommandError& e) {
    json::object reply = failure(std::move(e.message));
    // Details join the error reply in the same flat way, so "candidates" stands next to "error".
    for (auto& member : e.details) reply[member.key()] = std::move(member.value());
    return reply;
  } catch (const std::exception& e) {
    // Catches what the standard library and Boost.JSON throw, such as std::stoul on a malformed
    // kind or as_array on a value that is no array. CommandError does not derive from
    // std::exception and needs the handler above.
    return failure(std::string("The demo agent failed: ") + e.what());
  }
}

}  // namespace revozo::demo
