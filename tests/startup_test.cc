// Start-up as users meet it: command lines and environment variables, the
// table sizes they give, and the start-up failures with their exact texts.
#include <gtest/gtest.h>

#include "tests/run_program.h"

using torve_tests::bin;
using torve_tests::run_program;
using torve_tests::TempDir;

namespace {

// One run of the program. The expected pieces are searched for separately, so their order is not
// checked, and the blank that closes most of them matters: "files=5 " cannot match "files=50 ".
struct OptionCase {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> expect;  // pieces of the settings line
};

// TORVE_SHOW_SETTINGS makes start-up print the settings it derived; the
// missing state file then ends the run.
TEST(Startup, OptionsAndTheirBounds) {
    // none.sta is never created in this directory, so a path to it is sure to fail.
    TempDir dir;
    std::string missing = dir.file("none.sta");
    // Some expected values follow from others. Views move with files and windows: 30 + 20 + 30
    // gives the default 80, 5 + 20 + 30 gives 55, and 30 + 8 + 30 gives 68. A limit of 40 KB is 40
    // * 1024 = 40960. As a signed 16-bit number 40000 becomes 40000 - 65536 = -25536, and the
    // slots end up at 1000, the same as the default.
    const OptionCase cases[] = {
        {"defaults", {}, {}, {"files=30 ", "windows=20 ", "views=80 ", "string=13000 ", "slots=1000 ", "handles=80 ", "limit=none/"}},
        {"-sf 3 gives 5 files", {"-sf", "3"}, {}, {"files=5 ", "views=55 ", "handles=30 "}},
        {"-so 2 gives 8 windows", {"-so", "2"}, {}, {"windows=8 ", "views=68 "}},
        {"-sv 10 gives 20 views", {"-sv", "10"}, {}, {"views=20 "}},
        {"-si 50 500", {"-si", "50", "500"}, {}, {"string=32000 ", "slots=1000 "}},
        {"-si 1 20000", {"-si", "1", "20000"}, {}, {"string=13000 ", "slots=20000 "}},
        {"numbers wrap at 16 bits", {"-si", "1", "40000"}, {}, {"slots=1000 "}},
        {"letters in any case", {"-SF", "40", "+Sw", "100"}, {}, {"files=40 ", "cols=100 "}},
        {"-sq is an ordinary word", {"-sq", "5"}, {}, {"args=[ -sq 5]"}},
        {"-su passes its word on", {"-su", "7", "f.c"}, {}, {"args=[ 7 f.c]"}},
        {"-s alone is ordinary", {"-s", "9"}, {}, {"args=[ -s 9]"}},
        {"-sT in KB", {"-st", "40"}, {}, {"limit=40960 "}},
        {"screen and engine numbers", {"-sm", "3", "-sh", "30", "-sc", "10"}, {}, {"rows=30 ", "cols=0 ", "cell=10 ", "memory=3 "}},
        {"-y takes two numbers", {"-y", "2048", "512", "f.c"}, {}, {"args=[ f.c]"}},
        {"flags", {"-k", "-sk", "-sa", "-q"}, {}, {"keyboard=enhanced ", "hook=off ", "enlarge=off ", "banner=off "}},
        {"other signed words reach defmain", {"+t", "-z", "file.c"}, {}, {"args=[ +t -z file.c]"}},
        {"a blank inside an argument", {"my file.c"}, {}, {"args=[ \"my file.c\"]"}},
        {"TORVE comes first, later wins", {"-sf", "50"}, {{"TORVE", "-sf 40 -so 9"}}, {"files=50 ", "windows=9 "}},
        {"TORVEEXT", {}, {{"TORVEEXT", ".mac"}}, {"ext=.mac,.macx "}},
        {"-x joined", {"-x" + missing}, {}, {"state=" + missing + " (named)"}},
        {"TORVECONFIG alone", {}, {{"TORVECONFIG", "/cfg"}}, {"torvepath=/cfg/\n"}},
        {"TORVECONFIG before TORVEPATH", {}, {{"TORVECONFIG", "/cfg/"}, {"TORVEPATH", "/a;/b"}}, {"torvepath=/cfg/;/a;/b\n"}},
        {"TORVEPATH already begins with it", {}, {{"TORVECONFIG", "/cfg"}, {"TORVEPATH", "/cfg;/a"}}, {"torvepath=/cfg;/a\n"}},
        {"TORVEPATH is it with a slash", {}, {{"TORVECONFIG", "/cfg"}, {"TORVEPATH", "/cfg/"}}, {"torvepath=/cfg/\n"}},
        {"a longer name is another directory", {}, {{"TORVECONFIG", "/cfg"}, {"TORVEPATH", "/cfgx"}}, {"torvepath=/cfg/;/cfgx\n"}},
    };
    for (const OptionCase& c : cases) {
        // The table is const, so the environment and arguments are copied before the extra entries
        // go in.
        std::map<std::string, std::string> env = c.env;
        env["TORVE_SHOW_SETTINGS"] = "1";
        std::vector<std::string> args = c.args;
        bool names_state = false;
        // rfind with position 0 can match only at the start of the word, which makes it a prefix
        // test. It catches the joined form, where the path follows -x in the same word.
        for (auto& a : args) names_state |= a.rfind("-x", 0) == 0;
        // Going last, the pair cannot separate an option under test from its numbers. The expected
        // args=[...] pieces do not contain it.
        if (!names_state) { args.push_back("-x"); args.push_back(missing); }
        torve_tests::RunResult r = run_program(bin("torve"), args, env, "");
        EXPECT_EQ(1, r.status) << c.what;
        for (const std::string& piece : c.expect)
            EXPECT_NE(std::string::npos, r.err.find(piece)) << c.what << ": wanted " << piece << " in\n" << r.err;
    }
}

#if TORVE_HAVE_INTERP
TEST(Startup, MissingOrDamagedStateFile) {
    TempDir dir;
    std::string missing = dir.file("none.sta");
    // The path is given joined to -x and then as a word of its own; both must give the same text.
    // The comparison is exact, so even the run without -q may put nothing else on stderr.
    for (auto args : {std::vector<std::string>{"-x" + missing}, std::vector<std::string>{"-q", "-x", missing}}) {
        torve_tests::RunResult r = run_program(bin("torve"), args, {}, "");
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Macro file " + missing + " not found\n", r.err);
    }
    // The length 6 is needed because the literal contains a zero byte, where a plain C string
    // would end. With the 20 zeros the file is 26 bytes long.
    std::string junk = dir.write("old.sta", std::string("\xA9\x08\x01\x01\x14\x00", 6) + std::string(20, '\0'));
    torve_tests::RunResult r = run_program(bin("torve"), {"-q", "-x", junk}, {}, "");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Incorrect version\nIf \"" + junk + "\" is an old local state file, erase it and try again.\n", r.err);
}

// With TORVECONFIG the editor's own directory (where the build puts
// torve.sta) is not searched; the configuration directory is.
TEST(Startup, TorveconfigDirectoryIsSearchedFirst) {
    // The working directory is a second, empty one, so a torve.sta lying where the tests are
    // started cannot be picked up.
    TempDir cfg, cwd;
    torve_tests::RunResult r = run_program(bin("torve"), {"-q"}, {{"TORVECONFIG", cfg.path()}}, "", cwd.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Macro file torve.sta not found\n", r.err);
    // Written only after the first run, which needs the directory empty. The file is refused too,
    // but the message quotes its full path, and that shows where it was found.
    std::string junk = cfg.write("torve.sta", std::string("\xA9\x08\x01\x01\x00\x00", 6));
    r = run_program(bin("torve"), {"-q"}, {{"TORVECONFIG", cfg.path()}}, "", cwd.path());
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("If \"" + junk + "\" is an old local state file")) << r.err;
}

#if TORVE_HAVE_STATE_FILE
// The state file the build makes from the editor's own macros: found next
// to the program; the file argument reaches its defmain; Ctrl-Q ends.
TEST(Startup, BuiltStateFileStartsTheEditor) {
    TempDir cwd;
    cwd.write("notes.txt", "some text\n");
    // \x11 is the Ctrl-Q byte, supplied as the program's whole input.
    torve_tests::RunResult r = run_program(bin("torve"), {"-q", "notes.txt"}, {}, "\x11", cwd.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.err);
    // Without a key to end it, the input runs out.
    r = run_program(bin("torve"), {"-q"}, {}, "", cwd.path());
    // Status 2 sets this ending apart from the start-up failures, which give 1, and from a normal
    // exit with 0.
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("torve: end of input\n", r.err);
}
#endif
#endif

}  // namespace
