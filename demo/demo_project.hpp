// The demo agent's in-memory model: open projects with their source-list items, the placed
// tresks on pages, partials and layouts, and the installed tresk library. Plain value types;
// nothing here locks, so one owner (DemoAgent) serialises every access.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace revozo::demo {

namespace json = boost::json;

// One configurable property of a placed tresk. `value` holds the wire form that
// getTreskProperties shows:
//   link       {kind: remote, href, attributes} / {kind: local, uid, attributes}, or null
//   color      {colorSpace: srgb, red, green, blue, alpha}; color-N an array of N of them
//   number     a number; number-N an array of N numbers
//   string     a string
//   date       an ISO-8601 string with a zone, or null
//   select     the title of the chosen option (`choices` lists them all)
//   image      a project image uid, or null
//   button, checkbox, radio  an array of booleans, one per control (`choices` names them)
struct Property {
  std::string uid;
  std::string title;
  std::string kind;
  json::value value;
  json::value clearValue;
  std::vector<std::string> choices;
};

struct TextArea {
  std::string title;
  std::string text;
};

// A direct image-content child; an empty imageUid is an empty slot.
struct ImageSlot {
  std::string title;
  std::string imageUid;
};

struct Tresk {
  std::string uid;  // in the library: the library uid
  std::string libraryUid;
  std::string libraryTitle;
  std::string userTitle;
  bool container = false;
  std::string partialUid;  // set on the reference left behind by "create partial"
  std::vector<Property> properties;
  std::vector<TextArea> textAreas;
  std::vector<ImageSlot> imageSlots;
  std::vector<Tresk> children;
};

// A source-list item: Page, Partial, Layout, Image or Asset.
struct Item {
  std::string uid;
  std::string kind;
  std::string title;
  json::object attributes;     // fileName, hidden, altText and the like
  std::vector<Item> children;  // pages only
  std::vector<Tresk> tresks;   // pages, partials and layouts
};

struct Project {
  std::string uid;
  std::string title;
  std::string path;
  std::vector<Item> pages;
  std::vector<Item> partials;
  std::vector<Item> layouts;
  std::vector<Item> images;
  std::vector<Item> assets;
  std::string selectedItemUid;   // the page-list selection
  std::string selectedTreskUid;  // the tresk selected in the page editor
  std::string recentTreskUid;    // the tresk added last
};

std::vector<Project> sampleProjects();
std::vector<Tresk> installedLibrary();

// ---- Lookups; every pointer stays valid until the project's lists next change ----

// The list of items an item of this kind lives in (top level only for pages).
std::vector<Item>* sourceList(Project& project, const std::string& kind);
// Any item by uid, pages searched at every depth.
Item* findItem(Project& project, const std::string& uid);
Item* findPage(Project& project, const std::string& uid);
// The list that holds the page and its index there.
std::vector<Item>* pageSiblings(Project& project, const std::string& uid, std::size_t* index);
bool pageContains(const Item& page, const std::string& uid);  // the page itself or a descendant

struct TreskSpot {
  Item* host = nullptr;  // the page, partial or layout the tresk is placed on
  std::vector<Tresk>* siblings = nullptr;
  std::size_t index = 0;
  Tresk& tresk() const { return (*siblings)[index]; }
};
// Searches one host, or every page, partial and layout when `onlyHost` is null.
std::optional<TreskSpot> findTresk(Project& project, const std::string& uid, Item* onlyHost = nullptr);
bool treskContains(const Tresk& tresk, const std::string& uid);  // the tresk itself or a descendant

// ---- Views as JSON ----

json::object itemSummary(const Item& item);
// Pages with their child pages, recursively.
json::object itemTree(const Item& item);
json::object itemDetail(const Item& item, const std::string& parentUid);
json::object propertyJson(const Property& property);

struct TreskView {
  bool properties = false;
  bool debug = false;
  bool children = true;
};
json::object treskJson(const Tresk& tresk, const TreskView& view, const std::string& path = "");

}  // namespace revozo::demo
