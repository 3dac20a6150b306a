// --list names every parameter of the published product, as the plug-in
// defines it, checked against the catalog itself.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "orvanta/catalog.hpp"
#include "tool.hpp"

namespace tooltest {
namespace {

// Turns each run of spaces and newlines into one space and drops those at both ends, so a hint can
// be found in the output however it was wrapped and indented. For example, "  a\n   b " gives "a
// b".
std::string collapsed(const std::string& text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            // Nothing is pending while the result is still empty, which is what drops leading
            // blanks.
            space = !out.empty();
            continue;
        }
        // The space is written when the next visible character arrives, so blanks at the end leave
        // none behind.
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

TEST(List, NamesEveryParameterWithLabelOptionsAndHint) {
    const Outcome r = run({"--list"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const orvanta::Spec& product = orvanta::spec(orvanta::Vespira);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. The count comes from the catalog, so a new parameter needs no change here.
    EXPECT_EQ(r.out.rfind("Quorvane Vespira: " + std::to_string(product.params.size()) + " parameters\n", 0), 0u)
        << r.out.substr(0, 80);

    std::set<std::string> listed;
    std::istringstream lines(r.out);
    // Detail lines are indented by four spaces and group titles not at all, so two spaces followed
    // by something else mark a line with a name.
    for (std::string line; std::getline(lines, line);) {
        // "  name  "label"": two spaces, the name, two spaces, the label.
        if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ') {
            // The search starts after the indent, which would otherwise be found as the separator.
            const std::size_t end = line.find("  ", 2);
            ASSERT_NE(end, std::string::npos) << line;
            listed.insert(line.substr(2, end - 2));
        }
    }
    std::set<std::string> names;
    for (const orvanta::ParamDef& def : product.params) names.insert(def.name);
    // Comparing whole sets fails both for a name that is not listed and for a listed name the
    // catalog does not have.
    EXPECT_EQ(listed, names);

    const std::string all = collapsed(r.out);
    for (const orvanta::ParamDef& def : product.params) {
        SCOPED_TRACE(def.name);
        EXPECT_NE(r.out.find("\n  " + def.name + "  \"" + def.label + "\"\n"), std::string::npos);
        // An empty text is found in any string, so looking for an empty hint would prove nothing.
        if (!def.hint.empty()) {
            EXPECT_NE(all.find(collapsed(def.hint)), std::string::npos);
        }
        if (!def.options.empty()) {
            // Each option is listed with its index, the number that --set also accepts, as in 0
            // "first", 1 "second".
            std::string options = "    options: ";
            for (std::size_t i = 0; i < def.options.size(); ++i)
                options += (i ? ", " : "") + std::to_string(i) + " \"" + def.options[i] + "\"";
            // The newline ends the match, so an extra option after the last one fails.
            EXPECT_NE(r.out.find(options + "\n"), std::string::npos) << options;
        }
    }
}

TEST(List, GivesKindDefaultAndRangeUnderThePluginsGroups) {
    const Outcome r = run({"--list"});
    ASSERT_EQ(r.exit, 0) << r.err;
    struct Row {
        const char* name;
        const char* line;
    };
    // The line differs by kind: a number shows its range, a choice the index and label of its
    // default, a boolean 0 or 1 with the word.
    const Row rows[] = {
        {"vespira_seed", "    number, default 73, range 0 to 1000000\n"},
        {"vespira_pitch", "    number, default 0, range -89.9 to 89.9\n"},
        {"mask_width", "    number, default 0.6, range 0.01 to 3\n"},
        {"vespira_milky_rotation", "    number, default -34, range -180 to 180\n"},
        {"vespira_output", "    choice, default 0 \"Composite\"\n"},
        {"algorithm", "    choice, default 2 \"Photographic sky 1.0\"\n"},
        {"mask_geometry", "    choice, default 1 \"Display geometry\"\n"},
        {"vespira_lens_coupled", "    boolean, default 1 (true)\n"},
        {"vespira_lens_depth", "    boolean, default 0 (false)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The newline before and the two spaces after tie the match to a whole name at the start
        // of a line, not a mention in a hint.
        const std::size_t at = r.out.find(std::string("\n  ") + row.name + "  ");
        ASSERT_NE(at, std::string::npos);
        // The match begins on a newline, so the search for the end of the name line starts one
        // further on. The kind must be on the very next line.
        const std::size_t next = r.out.find('\n', at + 1);
        EXPECT_EQ(r.out.compare(next + 1, std::string(row.line).size(), row.line), 0)
            << r.out.substr(next + 1, 60);
    }
    // The groups in the plug-in's order, each parameter under its own.
    const std::size_t effect = r.out.find("\nEffect\n");
    const std::size_t selection = r.out.find("\nSelection and protection\n");
    const std::size_t processing = r.out.find("\nProcessing and color\n");
    // A failed search gives the largest possible position, which would pass as coming after the
    // other titles, so each title must be found before any order is compared.
    ASSERT_NE(effect, std::string::npos);
    ASSERT_NE(selection, std::string::npos);
    ASSERT_NE(processing, std::string::npos);
    EXPECT_LT(effect, selection);
    EXPECT_LT(selection, processing);
    // One parameter stands for each group, and its position must fall between its own title and
    // the next.
    const std::size_t density = r.out.find("\n  vespira_density  ");
    const std::size_t maskX = r.out.find("\n  mask_x  ");
    const std::size_t encoding = r.out.find("\n  encoding  ");
    EXPECT_TRUE(effect < density && density < selection);
    EXPECT_TRUE(selection < maskX && maskX < processing);
    EXPECT_GT(encoding, processing);
}

TEST(List, HelpDescribesTheOptions) {
    const Outcome r = run({"--help"});
    ASSERT_EQ(r.exit, 0);
    for (const char* option : {"--output", "--set", "--list", "--plate", "--size", "--time", "--frames", "--scale",
                               "--mask", "--protection", "--bundle"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace tooltest
