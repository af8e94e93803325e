/*
 * Reduces registry text to a list of usable agents, then answers from that list what to offer and
 * whether a given id is known. read_registry fetches the bytes and passes them to parse_registry,
 * which drops each entry it cannot use with a warning; a fault in the document as a whole leaves
 * the list empty. selection_document and resolve_document only read the result, so an unusable
 * registry leads to the same starters as an absent one. The current time is an argument, which
 * keeps the ages independent of any clock read here.
 */
#include "pick_spec.h"

#include "agent_id.h"
#include "store.h"

#include <algorithm>

namespace quorl {
namespace {

using Json = nlohmann::ordered_json;

struct Starter {
    const char* label;
    const char* description;
};

// Offered, in this order, when the project has no agent yet.
constexpr Starter starters[] = {
    {"repo-bug-handler", "Reproduces and fixes bugs reported against this repository"},
    {"feature-builder", "Implements a feature from a short description, with tests"},
    {"code-reviewer", "Reviews pending changes and points out problems before they land"},
};

// Limits the known agents offered in a "pick" document; the starters are not cut by it.
constexpr std::size_t max_offered = 3;

// Reads exactly count decimal digits from position at; a sign or a space gives std::nullopt. There
// is no bounds check, so the caller must have made sure that at + count lies within the text, as
// parse_timestamp does with its length test.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string plural(long long count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s") + " ago";
}

} // namespace

std::filesystem::path registry_path(const std::filesystem::path& project_dir) {
    return project_dir / ".claude" / "LIVE_AGENT_IDS.json";
}

std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text) {
    using namespace std::chrono;
    // 2026-05-10T14:00:00Z
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // The fixed length and separators were checked above, so these offsets are in range and only
    // the digits remain to be judged.
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // date.ok() knows month lengths and leap years, so 2026-02-30 is refused here although all its
    // digits parse. A leap second, written as 60, is refused too.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
}

std::string describe_age(std::chrono::system_clock::duration age) {
    using namespace std::chrono;
    // Units are rounded down: 7199 seconds give "1 hour ago", 86400 give "1 day ago". A time in
    // the future makes the count negative, which falls into the first branch.
    const long long secs = floor<seconds>(age).count();
    if (secs < 60) return "less than a minute ago";
    if (secs < 3600) return plural(secs / 60, "minute");
    if (secs < 86400) return plural(secs / 3600, "hour");
    return plural(secs / 86400, "day");
}

Registry parse_registry(std::string_view text) {
    Registry registry;
    // The last argument turns exceptions off: bad input yields a discarded value, tested next,
    // instead of a throw.
    const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) {
        registry.warnings.push_back("the agent registry is not valid JSON; ignoring it");
        return registry;
    }
    if (!document.is_object()) {
        registry.warnings.push_back("the agent registry is not a JSON object; ignoring it");
        return registry;
    }
    const auto version = document.find("version");
    // The type is tested before the value, so 2.0 and "2" are both refused.
    if (version == document.end() || !version->is_number_integer() || *version != 2) {
        registry.warnings.push_back("the agent registry is not version 2; ignoring it");
        return registry;
    }
    const auto ids = document.find("ids");
    if (ids == document.end() || !ids->is_array()) {
        registry.warnings.push_back("the agent registry has no \"ids\" array; ignoring it");
        return registry;
    }
    for (const Json& entry : *ids) {
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        // The object test comes first because id is only a placeholder end iterator for any other
        // kind of entry.
        if (!entry.is_object() || id == entry.end() || !id->is_string()) {
            registry.warnings.push_back("ignoring a registry entry without a string \"id\"");
            continue;
        }
        const std::string& name = id->get_ref<const std::string&>();
        if (const auto problem = agent_id_problem(name)) {
            registry.warnings.push_back("ignoring a registry entry whose id is not valid: " +
                                        *problem);
            continue;
        }
        // The first entry for an id wins. Only accepted agents are searched, so an entry dropped
        // earlier never blocks a later one.
        const bool repeated = std::any_of(registry.agents.begin(), registry.agents.end(),
                                          [&](const KnownAgent& known) { return known.id == name; });
        if (repeated) {
            registry.warnings.push_back("ignoring a repeated registry entry for " + name);
            continue;
        }
        KnownAgent agent{name, std::nullopt};
        const auto last_active = entry.find("last_active");
        if (last_active != entry.end() && last_active->is_string()) {
            agent.last_active = parse_timestamp(last_active->get_ref<const std::string&>());
        }
        // A missing, non-string or malformed time costs only a warning; the agent stays in the
        // list and can still be picked or resolved.
        if (!agent.last_active) {
            registry.warnings.push_back("agent " + name + " has no readable \"last_active\"");
        }
        registry.agents.push_back(std::move(agent));
    }
    return registry;
}

Registry read_registry(const std::filesystem::path& path) {
    Registry registry;
    std::optional<std::string> text;
    try {
        text = read_file_if_present(path);
    } catch (const StoreError& error) {
        registry.warnings.push_back(std::string(error.what()) + "; ignoring the agent registry");
        return registry;
    }
    // Besides an absent file, this covers a path that holds something other than a regular file,
    // such as a directory; neither adds a warning.
    if (!text) return registry;
    return parse_registry(*text);
}

Json selection_document(const Registry& registry, std::chrono::system_clock::time_point now) {
    if (registry.agents.empty()) {
        Json options = Json::array();
        for (const Starter& starter : starters) {
            options.push_back(Json{{"label", starter.label}, {"description", starter.description}});
        }
        return Json{{"kind", "prompt-new"}, {"options", std::move(options)}};
    }
    // A sole agent is chosen even when its time is unreadable, since there is nothing to rank it
    // against.
    if (registry.agents.size() == 1) {
        return Json{{"kind", "auto"}, {"id", registry.agents.front().id}};
    }
    // Newest first; agents without a readable time go last, in file order.
    std::vector<KnownAgent> by_recency = registry.agents;
    // Sorts a copy, as the registry is const. Stability keeps file order among equal times.
    std::stable_sort(by_recency.begin(), by_recency.end(),
                     [](const KnownAgent& a, const KnownAgent& b) {
                         // When a time is missing, a goes first only if it alone has one. Two
                         // agents without times compare as equal, which keeps the ordering valid
                         // for the sort.
                         if (!a.last_active || !b.last_active) return a.last_active.has_value() && !b.last_active;
                         return *a.last_active > *b.last_active;
                     });
    // Cutting must follow sorting, or a recent agent late in the file could be lost.
    if (by_recency.size() > max_offered) by_recency.resize(max_offered);
    Json options = Json::array();
    for (const KnownAgent& agent : by_recency) {
        const std::string description =
            agent.last_active ? "last active " + describe_age(now - *agent.last_active)
                              : "last active at an unknown time";
        options.push_back(Json{{"label", agent.id}, {"description", description}});
    }
    return Json{{"kind", "pick"}, {"options", std::move(options)}};
}

Json resolve_document(const Registry& registry, std::string_view id) {
    // Checked before the lookup so that a malformed id is reported as invalid, with the reason,
    // and not merely as unknown.
    if (const auto problem = agent_id_problem(id)) {
        return Json{{"kind", "resolve"}, {"error", "invalid agent id: " + *problem}};
    }
    const bool known = std::any_of(registry.agents.begin(), registry.agents.end(),
                                   [&](const KnownAgent& agent) { return agent.id == id; });
    if (!known) {
        return Json{{"kind", "resolve"}, {"error", "unknown agent: " + std::string(id)}};
    }
    return Json{{"kind", "resolve"}, {"id", std::string(id)}};
}

} // namespace quorl
