// The screen's built-ins and properties called by macro code through the
// machine's dispatch table.
#include <gtest/gtest.h>

#include "editor/interp/tests/asm.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/screen_builtins.h"
#include "editor/screen/windows.h"

namespace torve::screen {
namespace {

// Built-ins run here the way macro code runs them: a helper assembles a small procedure, adds it
// to store_, runs it and looks at the report log before using the result. SetUp gives each test a
// fresh 80 by 25 headless screen with one attached buffer, first.c. Calls within one test share
// that screen, so their order counts.
class Builtins : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = make_headless_display();
        screen() = ScreenState{};
        ASSERT_EQ(screen_init(display_.get(), {}), 0);
        init_pools({});
        // Reset before create_buffer, so that first.c is made with the default hooks and not with
        // ones bound earlier in the process.
        text_hooks() = TextHooks{};
        PoolId id;
        ASSERT_EQ(create_buffer("first.c", &id), 0);
        ASSERT_EQ(attach_buffer(id, false, true), 0);
        fresh_machine(&store_);
        install_report_log();
        register_screen_builtins();
    }

    // The value of a function, or rc of a procedure; "ERR" and the code when
    // an error was reported.
    std::string call(Op op, const std::vector<std::string>& args) {
        Asm a;
        // The serial keeps procedure names distinct, since store_ gathers the modules of all calls
        // in a test.
        uint16_t p = a.proc("p" + std::to_string(++serial_));
        a.begin_proc(p, 0, 0, 0);
        for (const std::string& s : args) a.str(s);
        a.builtin(OpcodeNo(op), uint8_t(args.size()));
        // Only a FUNC leaves a value of its own; for the other kinds a 1 is pushed so that the
        // return has one to take.
        if (kOpcodes[OpcodeNo(op)].kind != BuiltinKind::FUNC) a.push(1);
        a.op(2);
        store_.add(a);
        clear_reports();
        std::string r = run_proc(store_, a.name_of(p), {});
        // A report wins over the returned value: -3015 comes back as "ERR-3015".
        if (report_count() > 0) return "ERR" + std::to_string(last_report());
        return r;
    }

    // Sets a property and reads it back in one macro.
    std::string set_get(uint8_t code, const std::string& value) {
        Asm a;
        uint16_t g = a.global("g");
        uint16_t p = a.proc("q" + std::to_string(++serial_));
        a.begin_proc(p, 0, 0, 0);
        a.str(value);
        // The value is already on the stack: 84 with the property code stores it, and 85 with the
        // same code fetches what was really kept, which goes to g.
        a.b(84);
        a.b(code);
        a.b(85);
        a.b(code);
        a.assign(g);
        a.op(3);
        store_.add(a);
        clear_reports();
        run_proc(store_, a.name_of(p));
        if (report_count() > 0) return "ERR" + std::to_string(last_report());
        return store_.global("g");
    }

    std::unique_ptr<Display> display_;
    TestStore store_;
    int serial_ = 0;
};

TEST_F(Builtins, FunctionsAndProcedures) {
    const struct { Op op; std::vector<std::string> args; std::string want; } cases[] = {
        {Op::SCREEN_WIDTH, {}, "80"},
        {Op::SCREEN_HEIGHT, {}, "25"},
        {Op::COLOR_SET, {"m"}, "M"},
        {Op::COLOR_SET, {"c"}, "C"},
        {Op::COLOR_FIELD, {"12"}, "ERR-3015"},
        {Op::COLOR_FIELD, {"4", "30", "D", "M"}, "30"},
        {Op::CURSOR_SHAPE, {"100 1000"}, "100 1000 920 1000 550 1000 920 1000"},
        {Op::BUF_MATCH, {"FIR", "1"}, "first.c"},
        {Op::BUF_MATCH, {"", "0"}, ""},  // none left: rc only, no message
        {Op::WRITE_XY, {"abc", "79", "0"}, "ok"},
        {Op::WRITE_XY, {"abc", "-1", "0"}, "ERR-3015"},
        {Op::SET_CURSOR_XY, {"80", "0"}, "ERR-3015"},
        {Op::WINDOW, {"C"}, "ok"},
        {Op::WINDOW, {"X"}, "ERR-3030"},
        {Op::ECHO, {"on"}, "ok"},
        {Op::ECHO, {"sideways"}, "ERR-3015"},
        {Op::ACTIVATE_VIEW, {"999"}, "ERR-3015"},
        {Op::GET_MESSAGE, {"-3015"}, "Invalid argument"},
    };
    // "ok": a procedure that reports nothing.
    for (const auto& c : cases) {
        const std::string got = call(c.op, c.args);
        // An "ok" row checks just that no error was reported; the value itself is ignored.
        if (c.want == "ok") EXPECT_EQ(got.rfind("ERR", 0), std::string::npos) << kOpcodes[OpcodeNo(c.op)].name;
        else EXPECT_EQ(got, c.want) << kOpcodes[OpcodeNo(c.op)].name;
    }
    // A failed match shows up in rc alone: the result is empty and nothing is reported.
    EXPECT_EQ(call(Op::BUF_MATCH, {"nothing", "1"}), "");
    EXPECT_EQ(report_count(), 0);
    EXPECT_EQ(rc_value(), "-3022");
    // Positions are linear, so "abc" written at column 79 of row 0 puts its "b" in cell 80, the
    // first of row 1.
    EXPECT_EQ(cell_char(display_->cells()[79]), 'a');
    EXPECT_EQ(cell_char(display_->cells()[80]), 'b');
}

TEST_F(Builtins, PropertiesAreClampedThroughTheMachine) {
    EXPECT_EQ(set_get(14, "79"), "78");   // window-x
    EXPECT_EQ(set_get(16, "0"), "1");     // window-height
    EXPECT_EQ(set_get(28, "renamed.c"), "renamed.c");
    // The rejected write is what counts here: set_get returns the error without looking at the
    // value read back.
    EXPECT_EQ(set_get(21, "3"), "ERR-3015");  // window-id is read-only
}

} // namespace
} // namespace torve::screen
