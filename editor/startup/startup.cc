// Start-up, step by step, up to the command loop.
#include "editor/startup/startup.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "editor/startup/batch_keys.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "editor/startup/saved_settings.h"

#if TORVE_HAVE_INTERP
#include "editor/interp/vm.h"
#include "editor/names/editor_machine.h"
#endif
#if TORVE_HAVE_INTERP && TORVE_HAVE_ENGINE
#include "engine/buffer.h"
#endif
#if TORVE_HAVE_INTERP && TORVE_HAVE_SCREEN && TORVE_HAVE_EDIT && TORVE_HAVE_ENGINE
#include "editor/edit/keyboard.h"
#include "editor/edit/session.h"
#include "editor/screen/highlight.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#define TORVE_HAVE_SESSION 1
#endif
#if TORVE_HAVE_FILES
#include "editor/files/file_commands.h"
#include "editor/files/shell.h"
#endif
#if TORVE_HAVE_EDITING
#include "editor/edit/editing.h"
#endif
#if TORVE_HAVE_SEARCH_BUILTINS
#include "editor/search/search.h"
#endif

namespace torve {

namespace {

namespace fs = std::filesystem;

bool file_exists(const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Directories of a path variable: ";" (and ":" on this host) separate,
// leading blanks are skipped.
std::vector<std::string> path_dirs(const char* value) {
    std::vector<std::string> out;
    if (!value) return out;
    std::string s = value;
    size_t i = 0;
    while (i <= s.size()) {
        size_t e = s.find_first_of(";:", i);
        if (e == std::string::npos) e = s.size();
        std::string d = s.substr(i, e - i);
        size_t b = d.find_first_not_of(' ');
        d = b == std::string::npos ? std::string() : d.substr(b);
        if (!d.empty()) {
            if (d.back() != '/') d += '/';
            out.push_back(d);
        }
        i = e + 1;
    }
    return out;
}

void console_line(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
}

std::string message_text(MsgCode code) { return std::string(pstr_view(compose_message(code))); }

// Gives the terminal back before a start-up failure is printed.
void (*g_restore)() = nullptr;

[[noreturn]] void fail_startup(const std::string& text) {
    if (g_restore) g_restore();
    console_line(text);
    std::exit(1);
}

std::string exe_directory() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string() + "/";
}

}  // namespace

std::string find_state_file(const std::string& name, const std::string& exe_dir, bool config_set) {
    if (!config_set && !exe_dir.empty() && file_exists(exe_dir + name)) return exe_dir + name;
    std::vector<std::string> dirs{""};
    for (auto& d : path_dirs(std::getenv("TORVEPATH"))) dirs.push_back(d);
    dirs.push_back("");
    for (auto& d : path_dirs(std::getenv("PATH"))) dirs.push_back(d);
    if (!exe_dir.empty()) dirs.push_back(exe_dir + "../share/torve/");
    for (auto& d : dirs)
        if (file_exists(d + name)) return d + name;
    return name;
}

void apply_torveconfig(const char* config) {
    if (!config || !*config) return;
    std::string dir = config;
    if (dir.back() != '/') dir += '/';
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (!ec) {
        dir = abs.lexically_normal().string();
        if (dir.back() != '/') dir += '/';
    }
    const char* old = std::getenv("TORVEPATH");
    if (!old) {
        setenv("TORVEPATH", dir.c_str(), 1);
        return;
    }
    // Already at the front: the directory, followed by its end, a ";", or
    // a separator and then the end or a ";".
    std::string o = old;
    std::string bare = dir.substr(0, dir.size() - 1);
    auto front = [&o](const std::string& d) {
        if (o.compare(0, d.size(), d) != 0) return false;
        size_t n = d.size();
        return n == o.size() || o[n] == ';' || o[n] == ':' ||
               (o[n] == '/' && (n + 1 == o.size() || o[n + 1] == ';' || o[n + 1] == ':'));
    };
    if (front(bare) || front(dir)) return;
    std::string v = dir + ";" + o;
    setenv("TORVEPATH", v.c_str(), 1);
}

#if TORVE_HAVE_INTERP
namespace {
void on_break(int) { vm_set_break(); }

int16_t fallback_say(BuiltinCall& c) {
    std::fwrite(pstr_view(c.arg(1)).data(), 1, pstr_view(c.arg(1)).size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}
int16_t fallback_says(BuiltinCall& c) {
    std::fwrite(pstr_view(c.arg(1)).data(), 1, pstr_view(c.arg(1)).size(), stdout);
    std::fflush(stdout);
    return 0;
}

#if TORVE_HAVE_SESSION
// Keys from the editing layer's reader (terminal or batch), which consults
// the world's keyboard-macro replay and recording itself.
class EditKeys : public KeyReader {
public:
    int16_t read(KeyCode& code) override {
        KeyCode v;
        if (!edit::read_key(&v)) return 1;
        code = key_code_of_value(v);
        return 0;
    }
    bool waiting() override { return edit::key_waiting(); }
    bool handles_macros() const override { return true; }
};

bool replay_hook(KeyCode* key) { return editor_machine().world.next_replayed(*key) == 0; }
bool replaying_hook() { return editor_machine().world.replaying(); }
void record_hook(KeyCode key) { editor_machine().world.record_key(key_code_of_value(key)); }
void new_count_hook() { editor_machine().world.last_key_bytes = 0; }
bool running_hook() { return vm_running(); }
void break_hook() { vm_set_break(); }

void mode_changed_hook(screen::PoolId, screen::PoolId arriving) { editor_machine().world.switch_buffer(arriving); }

// A buffer record given back also gives back its mode record, so that a
// record used again starts as a new buffer.
void (*g_release_text)(screen::BufferRec&) = nullptr;
void release_text_hook(screen::BufferRec& b) {
    if (g_release_text) g_release_text(b);
    auto& pool = screen::world().buffers;
    if (!pool.empty() && &b >= &pool.front() && &b <= &pool.back())
        editor_machine().world.buffer_freed(static_cast<BufferId>(&b - &pool.front()));
}

// The screen changed size: the macros' "resize-windows" command lays the
// windows out again.
// Without that command (a state file made before it existed) the window
// layer lays the windows out itself, and says once that the command is
// missing.
void resize_windows_hook() {
    EditorMachine& m = editor_machine();
    const NameNo cmd = m.world.names.find("resize-windows", kNameCommand);
    if (cmd && link_module(m.world.names.at(cmd).link)) {
        PBuf line("resize-windows");
        m.execute_command_line(line, 0);
        return;
    }
    const screen::ScreenState& s = screen::screen();
    screen::relayout_windows(s.previous_columns, s.previous_command_row);
    static bool reported = false;
    if (!reported) {
        reported = true;
        message_set_argument("resize-windows");
        report_error(MSG_COMMAND_NOT_FOUND);
    }
}
#endif
}  // namespace
#endif

void start_editor(int argc, char** argv) {
    StartupSettings st;
    apply_torveext(st, std::getenv("TORVEEXT"));
    st.option_string = build_option_string(std::getenv("TORVE"), argc, argv);
    st.option_words = build_option_words(std::getenv("TORVE"), argc, argv);
    apply_options(st);
#if TORVE_HAVE_SESSION
    screen::command_line_words() = st.file_words;
#endif

    // The process may hold as many files as the file table asks for.
    if (st.enlarge_handles) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < st.file_handles) {
            rl.rlim_cur = std::min<rlim_t>(st.file_handles, rl.rlim_max);
            setrlimit(RLIMIT_NOFILE, &rl);
        }
    }
    apply_torveconfig(std::getenv("TORVECONFIG"));
    bool config_set = std::getenv("TORVECONFIG") && *std::getenv("TORVECONFIG");

    if (const char* show = std::getenv("TORVE_SHOW_SETTINGS"); show && *show) {
        std::fprintf(stderr,
                     "files=%d windows=%d views=%d string=%u slots=%u handles=%u limit=%s%ld keyboard=%s "
                     "hook=%s enlarge=%s banner=%s rows=%d cols=%d cell=%d memory=%d state=%s%s ext=%s,%s "
                     "args=[%s] torvepath=%s\n",
                     st.max_files, st.max_windows, st.max_views, st.string_space, st.var_slots, st.file_handles,
                     st.code_limit_given ? "" : "none/", static_cast<long>(st.code_limit),
                     st.enhanced_keyboard ? "enhanced" : "plain", st.shift_hook ? "on" : "off",
                     st.enlarge_handles ? "on" : "off", st.banner ? "on" : "off", st.screen_rows,
                     st.screen_cols, st.cell_height, st.memory_setting, st.state_file.c_str(),
                     st.state_file_named ? " (named)" : "", st.source_ext.c_str(), st.module_ext.c_str(),
                     st.file_args.c_str(), std::getenv("TORVEPATH") ? std::getenv("TORVEPATH") : "(unset)");
    }

    // On a terminal the command set shows the banner on the message row;
    // printed here it would stay in the shell's scrollback.
    if (st.banner && !::isatty(STDOUT_FILENO)) {
        std::printf("%s\n", message_text(MSG_BANNER).c_str());
        std::fflush(stdout);
    }

#if TORVE_HAVE_INTERP
    EditorMachine& m = editor_machine();
    m.editor_path = std::string(argv[0]).substr(0, 80);
    if (vm_init(st.var_slots, st.string_space, &m)) fail_startup(message_text(MSG_NOT_ENOUGH_MEMORY));
    struct sigaction sa {};
    sa.sa_handler = on_break;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

#if TORVE_HAVE_SESSION
    // Steps 4 and 11: the fixed tables, then the display: the terminal, or
    // the headless screen when either standard stream is not a terminal.
    bool batch = !isatty(0) || !isatty(1);
    edit::SessionOptions so;
    so.screen.rows = st.screen_rows > 0 ? st.screen_rows : -1;
    so.screen.columns = st.screen_cols > 0 ? st.screen_cols : -1;
    so.screen.cell_height = st.cell_height > 0 ? st.cell_height : -1;
    so.pools = screen::PoolSizes{st.max_files, st.max_views, st.max_windows};
    so.keys.ignore_shift = !st.shift_hook;
    so.resize_windows = resize_windows_hook;
    so.end_editor = [](int status) { editor_machine().exit_editor(status); };
    if (int16_t src = edit::session_start(so)) fail_startup(message_text(src));
    screen::text_hooks().mode_changed = mode_changed_hook;
    g_release_text = screen::text_hooks().release_text;
    screen::text_hooks().release_text = release_text_hook;
    // In batch use every message is a line on standard output, in the order
    // the macros make them; on a terminal they go to the message row.
    if (batch) set_reporter_display(nullptr);
    g_restore = [] {
        edit::session_end();
#if TORVE_HAVE_ENGINE
        engine_shutdown();
#endif
    };
    m.on_exit = [](int) { g_restore(); };
    if (!batch) {
        m.hooks.refresh = [] { screen::redraw_cycle(false, true); };
        m.hooks.show_prefix = [](const std::string& keys) { screen::show_message(keys, false); };
        m.hooks.clear_prefix = [] { screen::clear_message(); };
    }
    m.world.io_retry = [] { return screen::prompt_retry() != 0; };
    // A child program (the translator started by make and load) gets the
    // terminal while it runs; in batch use it gets no input.
    m.hooks.run_program = [batch](const std::string& line) {
        if (batch) return files::run_child_program(line, false);
        screen::give_back_screen();
        int16_t prc = files::run_child_program(line, true);
        screen::take_screen();
        return prc;
    };
    m.hooks.run_command = [](const std::string& line, bool quiet) {
        files::RunOptions o;
        o.quiet = quiet;
        int32_t code = 0;
        if (int16_t rc = files::run_program_line(line, o, &code)) return rc;
        return static_cast<int16_t>(code);
    };
#endif

    World& w = m.world;
    static_assert(kSettingsSize == kSettingsBlockSize);
    w.collect_settings = [](std::array<uint8_t, kSettingsSize>& b) { gather_settings(b); };
    w.source_ext = st.source_ext;
    w.module_ext = st.module_ext;
    if (w.create_predefined()) fail_startup(message_text(MSG_NOT_ENOUGH_MEMORY));
    m.register_builtins();
#if TORVE_HAVE_EDITING
    edit::install_editing();
#endif
#if TORVE_HAVE_SEARCH_BUILTINS
    search::install_search();
#endif
#if TORVE_HAVE_FILES
    files::register_file_builtins();
#endif
    if (!vm_builtin_registered(static_cast<OpcodeNo>(Op::SAY))) vm_register_builtin(static_cast<OpcodeNo>(Op::SAY), fallback_say);
    if (!vm_builtin_registered(static_cast<OpcodeNo>(Op::SAYS))) vm_register_builtin(static_cast<OpcodeNo>(Op::SAYS), fallback_says);

    std::string state = st.state_file;
    if (!st.state_file_named) state = find_state_file(st.state_file, exe_directory(), config_set);
    {
        std::error_code ec;
        std::string full = fs::absolute(state, ec).lexically_normal().string();
        vm_set_editor_paths(m.editor_path.c_str(), ec ? state.c_str() : full.c_str());
#if TORVE_HAVE_SESSION
        // Syntax rules: beside the state file (a build tree), under the
        // prefix, then the user's own, which replace languages of the same name.
        std::vector<std::string> syntax_dirs;
        auto add_dir = [&syntax_dirs](const std::string& dir) {
            std::error_code dec;
            const std::string canon = fs::weakly_canonical(dir, dec).string();
            const std::string d = dec ? dir : canon;
            if (std::find(syntax_dirs.begin(), syntax_dirs.end(), d) == syntax_dirs.end()) syntax_dirs.push_back(d);
        };
        // The torve.sta found as without -x (a module run with -x may lie anywhere).
        const std::string sta = find_state_file("torve.sta", exe_directory(), config_set);
        std::error_code sec;
        if (file_exists(sta)) add_dir(fs::absolute(sta, sec).parent_path().string() + "/syntax");
        if (!exe_directory().empty()) add_dir(exe_directory() + "../share/torve/syntax");
        if (const char* home = std::getenv("HOME"); home && *home) add_dir(std::string(home) + "/.torve/syntax");
        screen::set_syntax_dirs(std::move(syntax_dirs));
#endif
    }

    ByteCount limit = st.code_limit_given ? st.code_limit : kDefaultCodeLimit;
    int16_t rc = w.read_state(state, st.file_args, limit, st.code_limit_given);
    if (rc) {
        if (rc == MSG_FILE_NOT_FOUND) {
            message_set_argument(std::string_view(state).substr(0, 200));
            fail_startup(message_text(MSG_MACRO_FILE_NOT_FOUND));
        }
        if (rc == MSG_INCORRECT_VERSION) {
            std::error_code ec;
            fs::path abs = fs::absolute(state, ec);
            std::string full = ec ? state : abs.lexically_normal().string();
            fail_startup(message_text(MSG_INCORRECT_VERSION) + "\nIf \"" + full +
                         "\" is an old local state file, erase it and try again.");
        }
        fail_startup(message_text(rc));
    }
    // Started on a single module: no state file is open.
    if (!w.state_loaded) vm_set_editor_paths(nullptr, "");
    st.file_args.clear();

    // Step 15: the buffer engine with the -sm setting, then the keyboard.
#if TORVE_HAVE_ENGINE
    if (engine_init(-1, 0, nullptr, st.memory_setting)) fail_startup(message_text(MSG_NOT_ENOUGH_MEMORY));
#endif
    // The screen, keyboard and buffer-engine settings saved in the state
    // file; the first window takes its colours from the restored defaults.
    apply_settings(w.settings);
#if TORVE_HAVE_SESSION
    edit::KeyboardHooks kh;
    kh.replay_key = replay_hook;
    kh.replaying = replaying_hook;
    kh.peek_replay = [](KeyCode* key) { return editor_machine().world.peek_replayed(*key); };
    kh.record_key = record_hook;
    kh.new_key_count = new_count_hook;
    kh.macro_running = running_hook;
    kh.set_break = break_hook;
    edit::keyboard_set_hooks(kh);
    static EditKeys keys;
    m.keyboard = &keys;
    m.hooks.poll_break = [] { edit::poll_break(); };
    m.hooks.set_last_key = [](const std::string& key) {
        std::string shown;
        edit::lastkey(&key, &shown);
    };
#else
    static BatchKeys batch_keys(0);
    m.keyboard = &batch_keys;
#endif

#if TORVE_HAVE_SESSION && TORVE_HAVE_ENGINE
    // Steps 16 and 17: the command-line buffer, then at least one file
    // buffer. The file arguments reach defmain; the macros open them.
    // The command-line buffer is the hidden ".command" buffer with a view
    // of its own that no window shows; the first window waits for the
    // files, and gets an empty buffer when the entry points open none.
    if (int16_t lrc = screen::create_retrieve_buffer()) fail_startup(message_text(lrc));
    if (int16_t lrc = screen::load_files("+i ")) report_error(lrc);
    m.hooks.started = [] {
        if (screen::current_window() && !screen::current_view()) {
            if (int16_t lrc = screen::load_files("+t")) report_error(lrc);
            editor_machine().world.switch_buffer(screen::current_buffer_id());
        }
    };
    w.switch_buffer(screen::current_buffer_id());
#else
    // The buffer the macros start in.
    w.buffer_created(0);
    w.switch_buffer(0);
#endif
    m.command_loop();
#else
    (void)config_set;
    (void)exe_directory;
    fail_startup("torve: built without the macro interpreter");
#endif
}

}  // namespace torve
