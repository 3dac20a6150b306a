/*
 * Turns a plug-in's OFX parameter set into plain descriptions, then checks NAME=VALUE settings
 * against them and prints them as a list. describeParams comes first: resolve, closestNames and
 * listing work from the vector it returns and never go back to the property sets. One test,
 * settable, decides which entries can be assigned, suggested or counted, while groups only supply
 * headings. Values of every kind travel as double, so a choice is its option index and a boolean
 * is 0 or 1. Bad user input ends in a ParamError whose text is already complete, and nothing is
 * kept between calls.
 */
#include "tools/vespira_render/parameters.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace vespira_render {

namespace {

// An absent property, one of another type and an empty string all come back as "", so callers
// cannot tell them apart. Only the first element is read.
std::string text(const ofxhost::PropertySet& props, const char* name) {
    const std::optional<ofxhost::Property> p = props.get(name);
    if (!p || p->type != ofxhost::PropType::String || p->strings.empty()) return "";
    return p->strings[0];
}

// Unlike text, a missing value stays distinct from a real 0, which describeParams needs to know
// whether a limit was given. Int properties are widened to double.
std::optional<double> number(const ofxhost::PropertySet& props, const char* name) {
    const std::optional<ofxhost::Property> p = props.get(name);
    if (!p) return std::nullopt;
    if (p->type == ofxhost::PropType::Double && !p->doubles.empty()) return p->doubles[0];
    if (p->type == ofxhost::PropType::Int && !p->ints.empty()) return p->ints[0];
    return std::nullopt;
}

// A type outside this chain becomes `other`, which settable rejects, so such a parameter is
// described but can be neither set nor listed.
ParamKind kindOf(const std::string& type) {
    if (type == kOfxParamTypeDouble) return ParamKind::number;
    if (type == kOfxParamTypeInteger) return ParamKind::integer;
    if (type == kOfxParamTypeChoice) return ParamKind::choice;
    if (type == kOfxParamTypeBoolean) return ParamKind::boolean;
    if (type == kOfxParamTypeGroup) return ParamKind::group;
    if (type == kOfxParamTypePage) return ParamKind::page;
    return ParamKind::other;
}

// A kind added here also needs a case in resolve's switch, or setting it ends in the "cannot be
// set" error.
bool settable(const ParamInfo& p) {
    return p.kind == ParamKind::number || p.kind == ParamKind::integer || p.kind == ParamKind::choice ||
           p.kind == ParamKind::boolean;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, so a char with its high bit set
    // must go through unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs only. For " \tgain " first is 2 and last is 5, so four characters are
// kept; once a first is found, a last must exist too.
std::string trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const std::size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::optional<double> parseNumber(const std::string& s) {
    // For an empty string strtod would leave end at begin, which is also begin + size, and the
    // text would pass as 0.
    if (s.empty()) return std::nullopt;
    const char* begin = s.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    // The whole text must be consumed: "1.5x" stops after three of its four characters and is
    // refused. The finite test turns away "inf", "nan" and overflow such as "1e999".
    if (end != begin + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long long> parseInteger(const std::string& s) {
    long long v = 0;
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    // from_chars does not accept a leading plus sign, so one is stepped over here.
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, v);
    // Overflow shows up in ec, and trailing text leaves ptr short of end, so "3.0" is refused
    // rather than cut to 3.
    if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

// Levenshtein distance held in a single row. When pass i starts, row[j] is the distance from the
// first i - 1 characters of `a` to the first j of `b`; "gain" to "grain" gives 1.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] must be saved before it is overwritten, because the next column needs
            // it as its diagonal.
            const std::size_t above = row[j];
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The three candidates are dropping a character of `a`, inserting one of `b`, and
            // matching or replacing. row[j] on the right still holds the previous pass's value.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Gives text such as 0 "Off", 1 "On"; the numbers are the indices resolve accepts for a choice.
std::string optionList(const ParamInfo& p) {
    std::string out;
    for (std::size_t i = 0; i < p.options.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(i) + " " + quoted(p.options[i]);
    }
    return out;
}

std::string rangeText(const ParamInfo& p) { return formatNumber(p.minimum) + " to " + formatNumber(p.maximum); }

std::string kindName(ParamKind kind) {
    switch (kind) {
        case ParamKind::number: return "number";
        case ParamKind::integer: return "integer";
        case ParamKind::choice: return "choice";
        case ParamKind::boolean: return "boolean";
        case ParamKind::group: return "group";
        case ParamKind::page: return "page";
        case ParamKind::other: break;
    }
    return "parameter";
}

// Matches case exactly and returns the first hit. The pointer leads into `params`, so it lasts
// only as long as that vector is left unchanged.
const ParamInfo* find(const std::vector<ParamInfo>& params, const std::string& name) {
    for (const ParamInfo& p : params)
        if (p.name == name) return &p;
    return nullptr;
}

// Both ends of the range are allowed, and an unranged parameter accepts any value. `setting` only
// serves as the start of the message.
double checkedRange(const ParamInfo& p, const std::string& setting, double v) {
    if (p.ranged && (v < p.minimum || v > p.maximum))
        throw ParamError(setting + ": out of range; " + quoted(p.label) + " takes " + rangeText(p));
    return v;
}

// Words of `text` on lines of at most `width` characters after `indent`.
void wrap(std::string& out, const std::string& text, const std::string& indent, std::size_t width) {
    // column includes the indent, so a width of 78 with a four-space indent leaves 74 for words; 0
    // means no line has been started. It counts bytes, and a word too long for the width gets a
    // line of its own, unbroken.
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', i);
        if (start == std::string::npos) break;
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (column == 0) {
            out += indent + word;
            column = indent.size() + word.size();
        } else if (column + 1 + word.size() > width) {
            out += "\n" + indent + word;
            column = indent.size() + word.size();
        } else {
            out += " " + word;
            column += 1 + word.size();
        }
        i = end;
    }
    if (column > 0) out += "\n";
}

void describeOne(std::string& out, const ParamInfo& p) {
    out += "  " + p.name + "  " + quoted(p.label) + "\n";
    std::string line = "    " + kindName(p.kind) + ", default ";
    switch (p.kind) {
        case ParamKind::choice: {
            const long long index = std::llround(p.defaultValue);
            line += formatNumber(p.defaultValue);
            // A default that lies outside the options is printed as a bare number instead of
            // indexing past the labels.
            if (index >= 0 && static_cast<std::size_t>(index) < p.options.size())
                line += " " + quoted(p.options[static_cast<std::size_t>(index)]);
            out += line + "\n";
            out += "    options: " + optionList(p) + "\n";
            break;
        }
        case ParamKind::boolean:
            out += line + formatNumber(p.defaultValue) + (p.defaultValue != 0.0 ? " (true)" : " (false)") +
                   "\n";
            break;
        // Number and integer parameters land here, since listing passes only settable ones.
        default:
            line += formatNumber(p.defaultValue);
            if (p.ranged) line += ", range " + rangeText(p);
            out += line + "\n";
            break;
    }
    if (!p.hint.empty()) wrap(out, p.hint, "    ", 78);
}

}  // namespace

// Writes the shortest digits that read back to the same double. Fixed notation is forced for
// ordinary sizes because the unforced form picks whichever is shorter, turning 100000 into
// "1e+05"; outside those sizes that form is used, so 1e20 gives "1e+20".
std::string formatNumber(double value) {
    if (value == 0.0) return "0";  // no "-0"
    char buffer[64];
    const bool plain = std::fabs(value) < 1e15 && std::fabs(value) >= 1e-6;
    const auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Output order follows the parameter set, and both the listing and the ties in closestNames depend
// on it.
std::vector<ParamInfo> describeParams(const ofxhost::ParamSet& params) {
    std::vector<ParamInfo> out;
    for (const auto& param : params.params) {
        ParamInfo p;
        p.name = param->name;
        p.kind = kindOf(param->type);
        const ofxhost::PropertySet& props = param->props;
        p.label = text(props, kOfxPropLabel);
        // Messages and listings quote the label, so it falls back to the name rather than being
        // empty.
        if (p.label.empty()) p.label = p.name;
        p.hint = text(props, kOfxParamPropHint);
        p.parent = text(props, kOfxParamPropParent);
        p.defaultValue = number(props, kOfxParamPropDefault).value_or(0.0);
        if (p.kind == ParamKind::choice) {
            if (const std::optional<ofxhost::Property> options = props.get(kOfxParamPropChoiceOption))
                if (options->type == ofxhost::PropType::String) p.options = options->strings;
            // A choice's range comes from its labels, not from min and max properties: three
            // options give 0 to 2. Subtracting after the cast to double avoids unsigned wraparound
            // when there are none.
            p.ranged = true;
            p.minimum = 0.0;
            p.maximum = static_cast<double>(p.options.size()) - 1.0;
        } else if (p.kind == ParamKind::boolean) {
            p.ranged = true;
            p.minimum = 0.0;
            p.maximum = 1.0;
        } else {
            const std::optional<double> minimum = number(props, kOfxParamPropMin);
            const std::optional<double> maximum = number(props, kOfxParamPropMax);
            // Both limits must be present. With just one, the parameter counts as unranged and
            // checkedRange lets every value through.
            p.ranged = minimum && maximum;
            p.minimum = minimum.value_or(0.0);
            p.maximum = maximum.value_or(0.0);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Case is ignored here, unlike in find, so a name wrong only in its case has distance 0 and comes
// first. There is no cutoff: even distant names are returned until `count` is reached or the
// settable ones run out.
std::vector<std::string> closestNames(const std::vector<ParamInfo>& params, const std::string& name,
                                      std::size_t count) {
    const std::string wanted = lower(name);
    std::vector<std::pair<std::size_t, std::size_t>> ranked;  // (distance, index)
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!settable(params[i])) continue;
        const std::string candidate = lower(params[i].name);
        std::size_t d = editDistance(wanted, candidate);
        // A name given without its prefix, or a fragment of one, is close
        // however much of the name it leaves out.
        if (!wanted.empty() && candidate.find(wanted) != std::string::npos) d = std::min<std::size_t>(d, 1);
        ranked.emplace_back(d, i);
    }
    // Stability keeps names of equal distance in definition order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ranked.size() && out.size() < count; ++i) out.push_back(params[ranked[i].second].name);
    return out;
}

Assignment resolve(const std::vector<ParamInfo>& params, const std::string& setting) {
    // Splits at the first '=', so a value may contain more of them. An empty value passes this
    // point and is left to the checks for its kind.
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos || equals == 0)
        throw ParamError("--set " + setting + ": expected NAME=VALUE");
    const std::string name = trim(setting.substr(0, equals));
    const std::string value = trim(setting.substr(equals + 1));
    const ParamInfo* p = find(params, name);
    if (p == nullptr) {
        std::string message = "unknown parameter " + quoted(name);
        const std::vector<std::string> near = closestNames(params, name);
        if (!near.empty()) {
            message += "; closest:";
            for (std::size_t i = 0; i < near.size(); ++i) message += (i == 0 ? " " : ", ") + near[i];
        }
        throw ParamError(message + " (--list shows every parameter)");
    }
    // Groups, pages and unsupported types do have names, so find can return them; they are stopped
    // before any value is parsed.
    if (!settable(*p)) throw ParamError(quoted(name) + " is a " + kindName(p->kind) + ", not a value to set");
    const std::string shown = name + "=" + value;

    switch (p->kind) {
        case ParamKind::number: {
            const std::optional<double> v = parseNumber(value);
            if (!v) throw ParamError(shown + ": not a number; " + quoted(p->label) + " takes " + rangeText(*p));
            return {name, checkedRange(*p, shown, *v)};
        }
        case ParamKind::integer: {
            // Parsed as an integer rather than a double, so "2.0" is refused instead of being
            // quietly accepted as 2.
            const std::optional<long long> v = parseInteger(value);
            if (!v) throw ParamError(shown + ": not a whole number");
            return {name, checkedRange(*p, shown, static_cast<double>(*v))};
        }
        case ParamKind::boolean: {
            const std::string v = lower(value);
            if (v == "1" || v == "true") return {name, 1.0};
            if (v == "0" || v == "false") return {name, 0.0};
            throw ParamError(shown + ": not a boolean; " + quoted(p->label) + " takes 0, 1, true or false");
        }
        case ParamKind::choice: {
            // Labels are tried before indices. With options "1" and "2", the value "1" picks the
            // first label and yields index 0, not index 1.
            for (std::size_t i = 0; i < p->options.size(); ++i)
                if (p->options[i] == value) return {name, static_cast<double>(i)};
            std::optional<std::size_t> folded;
            int matches = 0;
            for (std::size_t i = 0; i < p->options.size(); ++i)
                if (lower(p->options[i]) == lower(value)) {
                    folded = i;
                    ++matches;
                }
            // Ignoring case counts only when it is unambiguous: with both "On" and "on" as
            // options, "ON" matches twice and falls through to the error.
            if (matches == 1) return {name, static_cast<double>(*folded)};
            if (const std::optional<long long> index = parseInteger(value)) {
                // The sign is tested before the cast, which would turn a negative index into a
                // huge unsigned one.
                if (*index < 0 || static_cast<std::size_t>(*index) >= p->options.size())
                    throw ParamError(shown + ": out of range; " + quoted(p->label) + " takes an option label or " +
                                     rangeText(*p) + " (" + optionList(*p) + ")");
                return {name, static_cast<double>(*index)};
            }
            throw ParamError(shown + ": not an option of " + quoted(p->label) + "; options: " + optionList(*p));
        }
        default: break;
    }
    throw ParamError(quoted(name) + " cannot be set");
}

std::string listing(const std::string& effectLabel, const std::vector<ParamInfo>& params) {
    std::size_t count = 0;
    for (const ParamInfo& p : params)
        if (settable(p)) ++count;
    std::string out = effectLabel + ": " + std::to_string(count) + " parameters\n";
    std::vector<const ParamInfo*> groups;
    for (const ParamInfo& p : params)
        if (p.kind == ParamKind::group) groups.push_back(&p);

    // Marks by index what a group has already printed, so the last loop can pick up the rest.
    std::vector<bool> shown(params.size(), false);
    for (const ParamInfo* group : groups) {
        out += "\n" + group->label + "\n";
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Membership compares the parent with the group's name, while the heading shows its
            // label. A group without settable members still gets its heading.
            if (!settable(params[i]) || params[i].parent != group->name) continue;
            describeOne(out, params[i]);
            shown[i] = true;
        }
    }
    bool heading = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!settable(params[i]) || shown[i]) continue;
        // Leftovers have no parent or one that names no group. The heading waits for the first of
        // them, and is just a blank line when there are no groups to set them apart from.
        if (!heading) out += groups.empty() ? "\n" : "\nOther\n";
        heading = true;
        describeOne(out, params[i]);
    }
    return out;
}

}  // namespace vespira_render
