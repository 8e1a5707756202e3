// The ready-made prompts: their catalogue, and the work plan each one writes in
// the user's voice from its arguments and the library's collection names.
//
// Clients such as Claude Code pass only the first word of a prompt argument, so
// the arguments that name a collection ask for "_" in place of blanks and are
// matched loosely against the names (mcp::match_collections); when the match is
// unsure, the plan tells the agent to ask the user first.
#include <algorithm>

#include <fmt/format.h>

#include "endpoint/mcp.hpp"

namespace mcp {

namespace {

// Shown to the person filling in the argument, through hinted(). It asks for underscores because a
// client that passes just the first word would cut "Dark Futurism" to "Dark", while
// "Dark_Futurism" arrives whole and resolve() can read the underscore back as a blank.
constexpr std::string_view kHint = "use _ for spaces, e.g. Dark_Futurism";
// Ends the plans that save something, taste and catalog. It carries no leading blank, so the
// format string in front of it must supply one.
constexpr std::string_view kClosing =
    "If changes are not allowed, tell me to turn on Allow changes in Corvane, Settings, Add-ons, Agent access.";
// The number of items the catalog plan aims for when no limit is given. It is used as it stands,
// without the clamp, so it has to stay between 1 and kCatalogMax.
constexpr int64_t kCatalogDefault = 30;
constexpr int64_t kCatalogMax = 500;

// Each argument is declared optional, so a client may send a prompt with none at all. The plan
// writers rely on Target::Missing for that case and tell the agent to ask the user instead of
// failing.
Json argument(std::string_view name, std::string_view description) {
  return Json{{"name", name}, {"description", description}, {"required", false}};
}

// For example "Collection name" becomes "Collection name (use _ for spaces, e.g. Dark_Futurism)".
std::string hinted(std::string_view lead) { return fmt::format("{} ({})", lead, kHint); }

Json prompt(std::string_view name, std::string_view title, std::string_view description, Json arguments) {
  return Json{{"name", name}, {"title", title}, {"description", description}, {"arguments", std::move(arguments)}};
}

// What a collection argument names: nothing given, no collection, one collection
// (with a note when others start like it), or several collections.
struct Target {
  // The kind decides which texts below are filled. Missing leaves all of them empty; None has
  // typed and spaced; Matched adds name and perhaps note; Ambiguous has an empty name, and its
  // note is the sentence that leads the plan's first step.
  enum Kind { Missing, None, Matched, Ambiguous } kind = Missing;
  std::string typed;   // A: the argument, trimmed
  std::string spaced;  // S: A with "_" read as blanks
  std::string name;    // N: the matched collection
  std::string note;    // H
};

// Fills the target in stages and returns at the first one that cannot go on, so the kind tells how
// far it came. With `match` false it stops after reading the text and never touches the library;
// the result is then Missing or None.
Target resolve(const Json& args, std::string_view key, App& app, bool match) {
  Target t;
  auto typed = arg_str(args, key);
  if (!typed) return t;
  t.typed = *typed;
  t.spaced = spaced(*typed);
  // Set before the look-up, so that each early return below means "something was typed, but no
  // collection is known for it". Having no library open therefore reads the same as having no
  // match.
  t.kind = Target::None;
  if (!match) return t;
  auto state = app.state();
  if (!state) return t;
  auto found = match_collections(*state, t.typed);
  if (!found) return t;
  // An empty name is how match_collections reports several candidates. Test the kind, not the
  // name, further on: the name is empty for Missing and None as well.
  t.kind = found->name.empty() ? Target::Ambiguous : Target::Matched;
  t.name = found->name;
  t.note = found->note;
  return t;
}

// Chooses two fragments by the kind of target, the subject of the opening sentence and the whole
// of step 1, and sets them into one fixed plan. A text that matches no collection is not an error
// here: it is taken as an idea to search for.
std::string taste(const Json& args, App& app) {
  const Target t = resolve(args, "target", app, true);
  std::string subject, first;
  // True when the plan may start without a collection. save_taste comes last in the plan, so the
  // agent then has to be told to make a collection and fill it first.
  bool extra = false;
  switch (t.kind) {
    case Target::Missing:
      subject = "a collection or an idea";
      first =
          "Ask me which collection (list_collections) or which idea to start from. For a collection, call "
          "contact_sheet on it, then constellation with 3 to 5 representative items as seeds; for an idea, call "
          "constellation with it as the query.";
      extra = true;
      break;
    // The idea is quoted with blanks instead of underscores: "Dark_Futurism" gives the query "Dark
    // Futurism". As the client may have dropped the later words, the step also has the agent check
    // that the idea looks complete.
    case Target::None:
      subject = fmt::format("\"{}\"", t.spaced);
      first = fmt::format(
          "Call constellation with the query \"{}\" (it may be cut to its first word: if it looks incomplete, ask me "
          "for the rest first).",
          t.spaced);
      extra = true;
      break;
    case Target::Matched:
      subject = fmt::format("the collection \"{}\"", t.name);
      // The note follows the full stop directly, so for a match it must either be empty or bring
      // its own leading blank. For an ambiguous target it opens the step instead and must not
      // start with one.
      first = fmt::format(
          "Call contact_sheet on the collection \"{}\" (limit 30). Pick the 3 to 5 items that best represent it and "
          "call constellation with them as seeds, to get the style words and the palette they share.{}",
          t.name, t.note);
      break;
    case Target::Ambiguous:
      subject = "the collection I mean";
      first = fmt::format(
          "{} Then call contact_sheet on it (limit 30), pick the 3 to 5 items that best represent it and call "
          "constellation with them as seeds.",
          t.note);
      break;
  }
  // Starts with a blank because it is joined straight onto "the palette you used."; when empty it
  // leaves no gap behind.
  const std::string_view e =
      extra ? " If the set does not come from a collection, propose a name, then create it with create_collection "
              "and add_to_collection before saving."
            : "";
  return fmt::format(
      "Write the taste of {} in my Corvane library, so that another agent can reproduce the look without seeing the "
      "pictures.\n"
      "\n"
      "1. {}\n"
      "2. Look closely at 4 to 6 representative items with get_image (size 800).\n"
      "3. Write the brief in these sections: Mood (two sentences). Colour (hex values with roles: background, "
      "surface, text, accent, and rough proportions). Type (families or close free alternatives, weights, sizes, "
      "case, tracking). Layout and spacing (grid, density, alignment, white space). Shapes and details (radii, "
      "borders, shadows, textures, icons). Imagery (photo or illustration style). Avoid (five concrete things that "
      "would break this taste, including the usual AI defaults that do not belong here). Concrete values over "
      "adjectives, under 400 words.\n"
      "4. Show me the brief, then save it with save_taste, with the palette you used.{} {}",
      subject, first, e, kClosing);
}

// Unlike taste(), an unmatched text cannot serve as an idea here, since there must be a collection
// to read from. None therefore quotes the text back and has the agent ask, much as Missing does.
std::string use_taste(const Json& args, App& app) {
  const Target t = resolve(args, "collection", app, true);
  std::string first;
  switch (t.kind) {
    case Target::Missing:
      first =
          "Call list_collections and ask me which collection to use, those with has_taste first, then call get_taste "
          "on it.";
      break;
    case Target::None:
      first = fmt::format(
          "No collection is named \"{}\": call list_collections and ask me which one to use, those with has_taste "
          "first, then call get_taste on it.",
          t.spaced);
      break;
    // The plan names the collection as the library spells it, not as it was typed, so that the
    // later tool call does not depend on loose matching again.
    case Target::Matched:
      first = fmt::format("Call get_taste for the collection \"{}\".{}", t.name, t.note);
      break;
    case Target::Ambiguous:
      first = fmt::format("{} Then call get_taste on it.", t.note);
      break;
  }
  return fmt::format(
      "Use my taste from Corvane for the work in this conversation.\n"
      "\n"
      "1. {} If it has no written taste yet, write it first (contact_sheet, constellation, get_image, then "
      "save_taste).\n"
      "2. Treat the brief and the reference pictures as the art direction. Before writing any component, turn its "
      "colour, type, spacing and shape values into design tokens in the project's own format (CSS variables, "
      "Tailwind theme, SwiftUI constants\u2026).\n"
      "3. Follow its Avoid list. When a choice is not covered, decide from the pictures, not from your defaults.\n"
      "4. Tell me in one line which tokens you set and where.",
      first);
}

// The target ends up in two places: `note` closes the opening paragraph with what the agent should
// ask or know, and `scope` goes inside the contact_sheet arguments of step 2. Both stay empty when
// no collection was given, which makes the plan cover the whole library.
std::string catalog(const Json& args, App& app) {
  const auto limit = arg_i64(args, "limit");
  // A limit out of range is moved to the nearest bound: 0 becomes 1 and 9000 becomes 500, while an
  // absent one gives 30. This is the goal for the whole run, not the batch size, which the plan
  // fixes at 12; 30 items thus take three rounds.
  const int64_t total = limit ? std::clamp<int64_t>(*limit, 1, kCatalogMax) : kCatalogDefault;
  const Target t = resolve(args, "collection", app, true);
  std::string note, scope;
  switch (t.kind) {
    case Target::Missing:
      break;
    // `scope` stays empty here, so the plan still works as written if the user answers that the
    // whole library is meant.
    case Target::None:
      note = fmt::format(" No collection is named \"{}\": ask me which one, or work on the whole library.", t.spaced);
      break;
    case Target::Matched:
      note = t.note;
      scope = fmt::format(", collection \"{}\"", t.name);
      break;
    case Target::Ambiguous:
      // The blank is added here because an ambiguous note starts like a sentence of its own,
      // whereas the note of a match is appended unchanged.
      note = " " + t.note;
      scope = ", collection (the one I mean)";
      break;
  }
  return fmt::format(
      "Describe the items of my Corvane library that have no description yet, with your own vision, so Corvane needs "
      "no AI key of its own.{}\n"
      "\n"
      "1. Call list_tags, to reuse my tag vocabulary.\n"
      "2. Call contact_sheet with undescribed: true{}, limit 12, cell 400. Call get_image (size 800) on any item you "
      "cannot read well at that size.\n"
      "3. For each item write: title (at most 6 words, what it is, never \"image of\"), description (1 to 2 "
      "sentences: subject, style, colours, notable details), tags (3 to 6, lowercase, existing tags first), text (the "
      "visible text, if any).\n"
      "4. Save the batch with save_readings.\n"
      "\n"
      "Repeat 2 to 4 until {} items are done or none are left, then tell me how many you described and which new "
      "tags you introduced. {}",
      note, scope, total, kClosing);
}

// Tells item ids from an idea. "12,45,78" is a seed list, but "12, 45" is not, because of the
// blank, and would be sent as a query. Comparing with '0' and '9' directly also works for the
// bytes of non-ASCII text, which may be negative as char and are not valid input for isdigit.
bool seed_list(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == ','; });
}

std::string constellation(const Json& args, App& app) {
  // Matching is off because the target here is a list of ids or an idea, not a collection name.
  // That leaves Missing to test for, and everything else is sorted by seed_list().
  const Target t = resolve(args, "target", app, false);
  std::string first;
  if (t.kind == Target::Missing)
    first =
        "Ask me for 1 to 5 item ids or a short idea such as \"settings page\", then call constellation with it.";
  else if (seed_list(t.typed))
    first = fmt::format("Call constellation with the seeds [{}].", t.typed);
  else
    first = fmt::format(
        "Call constellation with the query \"{}\" (it may be cut to its first word: if it looks incomplete, ask me "
        "for the rest first).",
        t.spaced);
  return fmt::format(
      "Show me what belongs together in my Corvane library.\n"
      "\n"
      "1. {}\n"
      "2. Look at the contact sheet before reading the JSON. Tell me in a few short lines what ties these pictures "
      "together: look, light, colour, type, composition. Use the style words and the palette as evidence, not as the "
      "answer.\n"
      "3. Name the three strongest items and the surprise, with one reason each.\n"
      "4. Offer two next steps: save the set as a collection, or write its taste (the taste prompt).",
      first);
}

}  // namespace

// The names here must stay the same as those tested in prompt_message(), and the argument names
// the same as the keys the plan writers read ("target", "collection", "limit"). A key renamed on
// one side only would silently read as not given.
Json prompts() {
  return Json::array({
      prompt("taste", "Write the taste of a collection",
             "Look at a collection (or an idea) and write its taste as a brief any agent can reproduce, then save it "
             "in Corvane.",
             Json::array({argument("target", hinted("A collection name or an idea"))})),
      prompt("use_taste", "Use a taste for this work",
             "Read the written taste of a collection and turn it into the art direction and design tokens of the "
             "current project.",
             Json::array({argument("collection", hinted("Collection name"))})),
      prompt("catalog", "Describe undescribed items",
             "Read the pictures that have no description yet and write title, description, tags and visible text, "
             "with your own vision: no AI key needed in Corvane.",
             Json::array({argument("limit", "How many items, default 30"),
                          argument("collection", hinted("Only this collection"))})),
      prompt("constellation", "Find what belongs together",
             "Start from a few items or an idea and see what ties them together across the whole library.",
             Json::array({argument("target", hinted("Item ids separated by commas (12,45,78) or an idea"))})),
  });
}

// A name that is none of the first three gets the constellation plan, so refusing unknown names is
// up to the caller. A new prompt needs a line here as well as an entry in prompts().
std::string prompt_message(std::string_view name, const Json& args, App& app) {
  if (name == "taste") return taste(args, app);
  if (name == "use_taste") return use_taste(args, app);
  if (name == "catalog") return catalog(args, app);
  return constellation(args, app);
}

}  // namespace mcp
