/*
 * Checks that _resolve turns a mount name and a relative path into an absolute path by text work
 * alone, and that it refuses unknown mounts and any path that could leave the mount with a
 * DataSourceException. Each case compares either the result or the refusal text as one string, so
 * a single table holds both outcomes.
 */
#include "files/files.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

namespace tovrel::files {
namespace {

using testing::failureOf;

// Two mounts share the name m, and the case expecting /nowhere/m shows the earlier entry is used.
// A dot-dot anywhere is refused, even where it would stay inside, as in a/../b.
TEST(Resolve, JoinsPiecesAndRefusesEscapesWithoutTouchingDisk) {
    // The mount directories do not exist: resolving never looks.
    Mounts const mounts = {{"m", "/nowhere/m", "rw"}, {"m", "/nowhere/second", "ro"}, {"M", "/nowhere/upper", "ro"}};
    struct Case {
        const char* name;
        std::string mount, path, want;
    };
    std::string const escape = "путь выходит за mount";
    Case const cases[] = {
        {"empty is the mount itself", "m", "", "/nowhere/m"},
        {"dot is the mount itself", "m", ".", "/nowhere/m"},
        {"empty and dot pieces dropped", "m", "a//b/./c", "/nowhere/m/a/b/c"},
        {"trailing slash", "m", "a/b/", "/nowhere/m/a/b"},
        {"first mount of a name wins", "m", "x", "/nowhere/m/x"},
        {"names are case-sensitive", "M", "x", "/nowhere/upper/x"},
        {"backslash is a name", "m", "a\\..\\b", "/nowhere/m/a\\..\\b"},
        {"tilde is a name", "m", "~/x", "/nowhere/m/~/x"},
        {"three dots are a name", "m", ".../..x/x..", "/nowhere/m/.../..x/x.."},
        {"spaces are kept", "m", " a / b ", "/nowhere/m/ a / b "},
        {"dot-dot first", "m", "../x", escape},
        {"dot-dot inside", "m", "a/../b", escape},
        {"dot-dot last", "m", "a/..", escape},
        {"dot-dot alone", "m", "..", escape},
        {"absolute", "m", "/etc", escape},
        {"double slash absolute", "m", "//etc", escape},
        {"unknown mount", "nope", "x", "mount «nope» не описан в конфиге агента"},
        {"unknown mount checked before the path", "mm", "../x", "mount «mm» не описан в конфиге агента"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        try {
            // A thrown message is stored in got, so success and refusal are both compared against
            // the same want field.
            got = _resolve(mounts, c.mount, c.path);
        } catch (const DataSourceException& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.want);
    }
}

// Names far longer than usual file-name limits come back whole: resolving neither cuts them nor
// checks their length.
TEST(Resolve, LongNamesStayWhole) {
    Mounts const mounts = {{"m", "/r", "ro"}};
    std::string const longName(300, 'x');
    EXPECT_EQ(_resolve(mounts, "m", longName + "/" + longName), "/r/" + longName + "/" + longName);
}

}  // namespace
}  // namespace tovrel::files
