/*
 * Builds the demo's sample data and answers questions about it: a tresk library, two projects,
 * lookups by uid, and JSON views. sampleProjects() takes most of its tresks as copies of
 * installedLibrary() entries, so property uids, text areas and image slots have to agree between
 * the two. Lookups walk nested vectors depth first and return pointers into them, so a caller that
 * inserts, erases or moves elements must look up again. The JSON functions only read; they build
 * on each other, with propertyJson() used inside treskJson() and itemSummary() inside itemTree()
 * and itemDetail().
 */
#include "demo_project.hpp"

#include <functional>
#include <utility>

namespace revozo::demo {

namespace {

// Components run from 0 to 1 and alpha defaults to opaque: color(1, 1, 1) is solid white, color(0,
// 0, 0, 0) fully transparent.
json::object color(double red, double green, double blue, double alpha = 1.0) {
  return {{"colorSpace", "srgb"}, {"red", red}, {"green", green}, {"blue", blue}, {"alpha", alpha}};
}

// The attributes key is written even when empty, so remote and local links can be read the same
// way.
json::object remoteLink(std::string_view href, json::object attributes = {}) {
  return {{"kind", "remote"}, {"href", href}, {"attributes", std::move(attributes)}};
}

// The uid is not checked against any project, which lets a link be made before its target page
// exists.
json::object localLink(std::string_view uid) {
  return {{"kind", "local"}, {"uid", uid}, {"attributes", json::object()}};
}

// Values follow the order of the property's choices: {false, true} for "Full Width", "Rounded
// Corners" turns on just the second.
json::array bools(std::initializer_list<bool> values) {
  json::array out;
  for (bool v : values) out.emplace_back(v);
  return out;
}

// The starting value and clearValue are independent and may differ: a library text starts at font
// size 18 but has a clearValue of 16.
Property property(std::string uid, std::string title, std::string kind, json::value value, json::value clearValue,
                  std::vector<std::string> choices = {}) {
  return Property{std::move(uid), std::move(title), std::move(kind), std::move(value), std::move(clearValue),
                  std::move(choices)};
}

Tresk libraryTresk(std::string uid, std::string title, bool container) {
  Tresk t;
  // Copied, not moved, because the next line still needs the string; moving here would leave
  // libraryUid without its text.
  t.uid = uid;
  t.libraryUid = std::move(uid);
  t.libraryTitle = std::move(title);
  t.container = container;
  return t;
}

// Gives null when the tresk has no such property. The callers here dereference the result
// directly, so the uid they pass must be one that installedLibrary() defines for that tresk.
Property* propertyOf(Tresk& tresk, std::string_view uid) {
  for (auto& p : tresk.properties) {
    if (p.uid == uid) return &p;
  }
  return nullptr;
}

// A placed copy of a library tresk, with the given uid and user title.
Tresk place(const std::vector<Tresk>& library, std::string_view libraryUid, std::string uid, std::string userTitle,
            std::vector<Tresk> children = {}) {
  for (const auto& entry : library) {
    if (entry.libraryUid != libraryUid) continue;
    // Copying the whole entry brings its default properties, text areas and slots along; later
    // edits to the placed tresk leave the library untouched.
    Tresk t = entry;
    t.uid = std::move(uid);
    t.userTitle = std::move(userTitle);
    t.children = std::move(children);
    return t;
  }
  // An unknown library uid gives a blank tresk, without the requested uid, title or children.
  // text() and button() need a match, since they index textAreas[0].
  return {};
}

Tresk text(const std::vector<Tresk>& library, std::string uid, std::string userTitle, std::string body) {
  Tresk t = place(library, "revozo.text", std::move(uid), std::move(userTitle));
  t.textAreas[0].text = std::move(body);
  return t;
}

Tresk button(const std::vector<Tresk>& library, std::string uid, std::string label, json::value link) {
  // The label is copied here because the next line moves it into the text area; it serves as both
  // user title and visible text.
  Tresk t = place(library, "revozo.button", std::move(uid), label);
  t.textAreas[0].text = std::move(label);
  propertyOf(t, "link")->value = std::move(link);
  return t;
}

// Children and tresks start empty; the caller fills them in where the kind has them.
Item item(std::string uid, std::string kind, std::string title, json::object attributes = {}) {
  Item i;
  i.uid = std::move(uid);
  i.kind = std::move(kind);
  i.title = std::move(title);
  i.attributes = std::move(attributes);
  return i;
}

// Walks parents before their children and stops at the first visit that returns true. The visitor
// gets the containing list and an index, not just the page, so it can report siblings. A visitor
// that returns false must leave the list unchanged, because pages[i] is used again right after it.
bool visitPages(std::vector<Item>& pages, const std::function<bool(std::vector<Item>&, std::size_t)>& visit) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (visit(pages, i) || visitPages(pages[i].children, visit)) return true;
  }
  return false;
}

// Writes to spot only on a match, and leaves spot.host to the caller. For "tq-signup" on the home
// page, siblings becomes the hero's children and index becomes 2.
bool findTreskIn(std::vector<Tresk>& list, const std::string& uid, TreskSpot& spot) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].uid == uid) {
      spot.siblings = &list;
      spot.index = i;
      return true;
    }
    if (findTreskIn(list[i].children, uid, spot)) return true;
  }
  return false;
}

}  // namespace

std::vector<Tresk> installedLibrary() {
  // A default-constructed json::value is null, which stands for a link, date or image that is not
  // set.
  const json::value noValue;
  std::vector<Tresk> library;

  Tresk text = libraryTresk("revozo.text", "Text", false);
  // treskJson() lists properties in the order given here.
  text.properties = {
      property("fontSize", "Font Size", "number", 18, 16),
      property("textColor", "Text Color", "color", color(0.13, 0.13, 0.13), color(0, 0, 0)),
      property("alignment", "Alignment", "select", "Left", "Left", {"Left", "Center", "Right"}),
  };
  // The first text area matters most: text() and button() overwrite it, and treskJson() shows it
  // as the tresk's text.
  text.textAreas = {{"Text", "Text"}};
  library.push_back(std::move(text));

  Tresk image = libraryTresk("revozo.image", "Image", false);
  image.properties = {
      property("link", "Link", "link", noValue, noValue),
      property("altText", "Alternative Text", "string", "", ""),
  };
  image.imageSlots = {{"Image", ""}};
  library.push_back(std::move(image));

  Tresk button = libraryTresk("revozo.button", "Button", false);
  // A radio value has one boolean per choice with a single true, so {true, false, false} means
  // "Filled"; a checkbox value may have several.
  button.properties = {
      property("link", "Link", "link", remoteLink("https://example.com"), noValue),
      property("background", "Background", "color", color(0.15, 0.39, 0.92), color(0, 0, 0, 0)),
      property("padding", "Padding", "number-4", json::array{8, 16, 8, 16}, json::array{0, 0, 0, 0}),
      property("style", "Style", "radio", bools({true, false, false}), bools({true, false, false}),
               {"Filled", "Outline", "Plain"}),
      property("options", "Options", "checkbox", bools({false, true}), bools({false, false}),
               {"Full Width", "Rounded Corners"}),
  };
  button.textAreas = {{"Label", "Button"}};
  button.imageSlots = {{"Icon", ""}};
  library.push_back(std::move(button));

  Tresk container = libraryTresk("revozo.container", "Container", true);
  // The suffix in "color-2" and "number-2" matches the array length of both value and clearValue.
  // A "button" property with one control still holds an array, of one boolean.
  container.properties = {
      property("background", "Background", "color", color(1, 1, 1), color(0, 0, 0, 0)),
      property("gradient", "Gradient", "color-2", json::array{color(1, 1, 1), color(0.9, 0.9, 0.9)},
               json::array{color(0, 0, 0, 0), color(0, 0, 0, 0)}),
      property("size", "Size", "number-2", json::array{960, 320}, json::array{0, 0}),
      property("showUntil", "Show Until", "date", noValue, noValue),
      property("backgroundImage", "Background Image", "image", noValue, noValue),
      property("shadow", "Shadow", "button", bools({false}), bools({false}), {"Shadow"}),
      property("arrangement", "Arrangement", "select", "Stacked", "Stacked", {"Stacked", "Centered", "Grid"}),
  };
  library.push_back(std::move(container));
  return library;
}

// Works from the inside out: a tresk or item is finished before it goes into its parent, because
// the parent stores a copy and later changes to the local variable would not reach it.
std::vector<Project> sampleProjects() {
  const std::vector<Tresk> lib = installedLibrary();

  Project demo;
  demo.uid = "project-demo";
  demo.title = "Demo Site";
  demo.path = "/Users/demo/Documents/Demo Site.revozo";
  // Other parts refer to these uids: "img-logo" fills the logo's image slot and "img-hero" is the
  // hero's background image.
  demo.images = {
      item("img-logo", "Image", "logo.png", {{"fileName", "logo.png"}, {"width", 240}, {"height", 80}, {"altText", "Demo Site"}}),
      item("img-hero", "Image", "hero.jpg", {{"fileName", "hero.jpg"}, {"width", 1600}, {"height", 900}, {"altText", ""}}),
  };
  demo.assets = {item("asset-brochure", "Asset", "brochure.pdf", {{"fileName", "brochure.pdf"}})};

  Item layout = item("layout-main", "Layout", "Main Layout");
  // The library has no "revozo.content" entry, so place() could not supply this one and it is
  // built directly.
  Tresk content = libraryTresk("revozo.content", "Content", true);
  // Replaces the library uid that libraryTresk() put here, as a placed tresk needs a uid of its
  // own; libraryUid keeps the old one.
  content.uid = "tq-main-content";
  layout.tresks.push_back(content);
  demo.layouts = {layout};

  Item footer = item("partial-footer", "Partial", "Footer");
  footer.tresks.push_back(text(lib, "tq-footer-text", "Copyright", "(c) 2026 Demo Site"));
  demo.partials = {footer};

  Tresk logo = place(lib, "revozo.image", "tq-logo", "Logo");
  logo.imageSlots[0].imageUid = "img-logo";
  // The target page is created further down; the link carries just its uid, so the order does not
  // matter.
  propertyOf(logo, "link")->value = localLink("page-home");
  propertyOf(logo, "altText")->value = "Demo Site";
  Tresk navAbout = button(lib, "tq-nav-about", "About us", localLink("page-about"));
  // The third control of "Filled", "Outline", "Plain", so this button is drawn plain.
  propertyOf(navAbout, "style")->value = bools({false, false, true});

  Tresk headline = text(lib, "tq-hero-title", "Headline", "Welcome to the demo");
  propertyOf(headline, "fontSize")->value = 40;
  propertyOf(headline, "alignment")->value = "Center";
  Tresk signUp = button(lib, "tq-signup", "Sign up", remoteLink("https://example.com/signup", {{"target", "_blank"}}));
  Tresk hero = place(lib, "revozo.container", "tq-hero", "Hero",
                     {headline, text(lib, "tq-hero-text", "Intro", "Every tool works against this sample project."),
                      signUp});
  // These assignments change value alone; clearValue stays as the library set it.
  propertyOf(hero, "background")->value = color(0.96, 0.97, 1);
  propertyOf(hero, "showUntil")->value = "2026-08-30T17:00:00Z";
  propertyOf(hero, "backgroundImage")->value = "img-hero";
  propertyOf(hero, "shadow")->value = bools({true});
  propertyOf(hero, "arrangement")->value = "Centered";

  // layoutUid must name an item in demo.layouts; here that is the "layout-main" built above.
  Item home = item("page-home", "Page", "Home", {{"fileName", "index.html"}, {"hidden", false}, {"layoutUid", "layout-main"}});
  home.tresks = {place(lib, "revozo.container", "tq-header", "Header", {logo, navAbout}), hero};

  Item team = item("page-team", "Page", "Team", {{"fileName", "team.html"}, {"hidden", false}, {"layoutUid", "layout-main"}});
  team.tresks = {text(lib, "tq-team-title", "Team heading", "Our team")};
  Item about = item("page-about", "Page", "About", {{"fileName", "about.html"}, {"hidden", false}, {"layoutUid", "layout-main"}});
  about.tresks = {text(lib, "tq-about-text", "About text", "We build small sites.")};
  // Makes Team a child of About, so it is absent from demo.pages itself and is reached by the
  // recursive lookups.
  about.children = {team};

  Item contact = item("page-contact", "Page", "Contact", {{"fileName", "contact.html"}, {"hidden", false}, {"layoutUid", "layout-main"}});
  contact.tresks = {text(lib, "tq-contact-text", "Contact text", "Write to us"),
                    button(lib, "tq-contact-send", "Send", remoteLink("mailto:hello@example.com"))};

  demo.pages = {home, about, contact};
  demo.selectedItemUid = "page-home";

  Project blank;
  blank.uid = "project-blank";
  blank.title = "Blank Project";
  blank.path = "/Users/demo/Documents/Blank Project.revozo";
  // Has no layoutUid, as this project has no layouts, and no tresks either.
  blank.pages = {item("page-blank-home", "Page", "Home", {{"fileName", "index.html"}, {"hidden", false}})};
  blank.selectedItemUid = "page-blank-home";

  return {std::move(demo), std::move(blank)};
}

// The match is exact and case-sensitive; any other kind gives null.
std::vector<Item>* sourceList(Project& project, const std::string& kind) {
  if (kind == "Page") return &project.pages;
  if (kind == "Partial") return &project.partials;
  if (kind == "Layout") return &project.layouts;
  if (kind == "Image") return &project.images;
  if (kind == "Asset") return &project.assets;
  return nullptr;
}

// Writes *index only when the page is found, so it must point to valid storage and means nothing
// after a null result. For "page-team" the result is About's children with index 0.
std::vector<Item>* pageSiblings(Project& project, const std::string& uid, std::size_t* index) {
  std::vector<Item>* found = nullptr;
  visitPages(project.pages, [&](std::vector<Item>& list, std::size_t i) {
    if (list[i].uid != uid) return false;
    // The visitor receives the project's own vector by reference, so this address remains usable
    // after the walk ends.
    found = &list;
    *index = i;
    return true;
  });
  return found;
}

Item* findPage(Project& project, const std::string& uid) {
  std::size_t index = 0;
  std::vector<Item>* list = pageSiblings(project, uid, &index);
  return list ? &(*list)[index] : nullptr;
}

Item* findItem(Project& project, const std::string& uid) {
  // Pages are tried first, so a page wins if another item has the same uid. The other lists are
  // flat and need no recursion.
  if (Item* page = findPage(project, uid)) return page;
  for (auto* list : {&project.partials, &project.layouts, &project.images, &project.assets}) {
    for (auto& i : *list) {
      if (i.uid == uid) return &i;
    }
  }
  return nullptr;
}

// Looks downward only: About contains "page-team", but Team does not contain "page-about".
bool pageContains(const Item& page, const std::string& uid) {
  if (page.uid == uid) return true;
  for (const auto& child : page.children) {
    if (pageContains(child, uid)) return true;
  }
  return false;
}

std::optional<TreskSpot> findTresk(Project& project, const std::string& uid, Item* onlyHost) {
  TreskSpot spot;
  auto search = [&](Item& host) {
    if (!findTreskIn(host.tresks, uid, spot)) return false;
    // findTreskIn() sees nested lists but not the item that owns them, so the host is added here.
    spot.host = &host;
    return true;
  };
  // Restricts the search to tresks on this one item, nested ones included; its child pages are not
  // entered.
  if (onlyHost) return search(*onlyHost) ? std::optional(spot) : std::nullopt;
  if (visitPages(project.pages, [&](std::vector<Item>& list, std::size_t i) { return search(list[i]); })) return spot;
  for (auto* list : {&project.partials, &project.layouts}) {
    for (auto& host : *list) {
      if (search(host)) return spot;
    }
  }
  return std::nullopt;
}

bool treskContains(const Tresk& tresk, const std::string& uid) {
  if (tresk.uid == uid) return true;
  for (const auto& child : tresk.children) {
    if (treskContains(child, uid)) return true;
  }
  return false;
}

json::object itemSummary(const Item& item) {
  return {{"uid", item.uid}, {"kind", item.kind}, {"title", item.title}};
}

json::object itemTree(const Item& item) {
  json::object out = itemSummary(item);
  // A page without child pages still gets an empty children array; other kinds have no such key.
  if (item.kind == "Page") {
    json::array children;
    for (const auto& child : item.children) children.push_back(itemTree(child));
    out["children"] = std::move(children);
  }
  return out;
}

// An Item holds no link to its parent, so the caller passes the parent's uid; an empty one is
// written as null. Child pages appear as summaries, one level deep, unlike in itemTree().
json::object itemDetail(const Item& item, const std::string& parentUid) {
  json::object out = itemSummary(item);
  out["properties"] = item.attributes;
  if (item.kind == "Page") {
    out["parentUid"] = parentUid.empty() ? json::value() : json::value(parentUid);
    json::array children;
    for (const auto& child : item.children) children.push_back(itemSummary(child));
    out["children"] = std::move(children);
  }
  if (item.kind == "Page" || item.kind == "Partial" || item.kind == "Layout") {
    // Counts top-level tresks, not nested ones: the sample home page gives 2, its header and its
    // hero.
    out["treskCount"] = item.tresks.size();
  }
  return out;
}

json::object propertyJson(const Property& p) {
  json::object out{{"uid", p.uid}, {"title", p.title}, {"kind", p.kind}, {"value", p.value}};
  if (p.kind == "select") {
    json::array options;
    for (std::size_t i = 0; i < p.choices.size(); ++i) {
      // Indexes start at 1, so alignment "Center" marks the option with index 2 as selected. The
      // is_string() test must come first, because get_string() requires a string value.
      options.push_back(json::object{{"index", i + 1}, {"title", p.choices[i]}, {"selected", p.value.is_string() && p.value.get_string() == p.choices[i]}});
    }
    out["options"] = std::move(options);
  } else if (!p.choices.empty()) {
    // Gives just the control names; their states are in value, at the same positions.
    json::array controls;
    for (const auto& c : p.choices) controls.emplace_back(c);
    out["controls"] = std::move(controls);
  }
  return out;
}

json::object treskJson(const Tresk& t, const TreskView& view, const std::string& path) {
  json::object out{{"uid", t.uid}, {"libraryUid", t.libraryUid}, {"libraryTitle", t.libraryTitle}};
  if (!t.userTitle.empty()) out["userTitle"] = t.userTitle;
  if (!t.partialUid.empty()) out["partialUid"] = t.partialUid;
  if (!t.textAreas.empty()) {
    const std::string& body = t.textAreas.front().text;
    // Text of up to 60 bytes is shown whole. At 61 bytes the first 57 are kept and three dots
    // added, which makes 60 again.
    out["text"] = body.size() > 60 ? body.substr(0, 57) + "..." : body;
  }
  if (view.properties) {
    json::array properties;
    for (const auto& p : t.properties) properties.push_back(propertyJson(p));
    out["properties"] = std::move(properties);
  }
  if (view.debug) {
    out["debug"] = json::object{{"path", path},
                                {"container", t.container},
                                {"textAreaCount", t.textAreas.size()},
                                {"imageSlotCount", t.imageSlots.size()}};
  }
  // An empty container gives an empty array, while a tresk that is not a container leaves the key
  // out whatever its children.
  if (t.container && view.children) {
    json::array children;
    for (std::size_t i = 0; i < t.children.size(); ++i) {
      // Path steps count from 1: starting from an empty path, the second child of the third child
      // gets "/3/2".
      children.push_back(treskJson(t.children[i], view, path + "/" + std::to_string(i + 1)));
    }
    out["revozo"] = std::move(children);
  }
  return out;
}

}  // namespace revozo::demo
