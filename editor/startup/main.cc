// The editor's entry.
#include "editor/startup/startup.h"
#include "lib/version/version.h"

namespace {

// Answers a request for help or the version, and otherwise starts the editor with the untouched
// command line. The usage text repeats defaults and bounds that apply_options and StartupSettings
// put into effect, such as at least 5 files, at least 8 windows and files + windows + 30 views, so
// a change to those numbers has to be made here as well.
const char kUsage[] =
    "Usage: torve [options] [+file-options] [file ...]\n"
    "A programmer's text editor for terminals, run by its own macro language.\n"
    "Each file opens in a buffer (a missing one as a new file, a directory as its\n"
    "listing); without a file an empty buffer is ready for typing. In the editor\n"
    "F1 lists every key and command, Esc goes to the command line.\n"
    "\n"
    "Options (also read from the environment variable TORVE):\n"
    "  -x FILE      start on this state file or compiled macro module instead of\n"
    "               torve.sta (found beside the program, through TORVECONFIG,\n"
    "               TORVEPATH and PATH, or in PREFIX/share/torve)\n"
    "  -q           no banner\n"
    "  -sh N, -sw N screen rows and columns (default: the terminal's size)\n"
    "  -sf N        at most N files open (default 30, at least 5)\n"
    "  -so N        at most N windows (default 20, at least 8)\n"
    "  -sv N        at most N views and marks (default: files + windows + 30)\n"
    "  -si KB [N]   macro string space in KB (13-31) and variable slots\n"
    "  -st KB       limit for macro code kept in memory, in KB\n"
    "  -sm N        memory setting of the buffer engine\n"
    "  -sc N        character cell height that macros see (default 16)\n"
    "  -ss NAME     NAME is a file even if it begins with \"-\"\n"
    "  -k, -sk, -sa, -y START SIZE\n"
    "               accepted and without effect on Linux (keyboard services,\n"
    "               shift-state hook, file handles, extended memory)\n"
    "  +OPTIONS     load options for the files that follow, e.g. +U:500 (undo\n"
    "               steps), +FU (LF line ends), +L (read the whole file now)\n"
    "  -h, --help   this text\n"
    "  --version    the version\n"
    "\n"
    "Files: ~/.torve/profile.e (your own macros and settings, compiled when\n"
    "changed), ~/.torve/backup/ (backups; TORVEBACKUP names another place).\n"
    "See torve(1) and the user's guide.\n";

}  // namespace

int main(int argc, char** argv) {
    // This test comes first so that asking for help or the version ends with status 0 before any
    // of the editor is started.
    if (torve::answered_help_or_version(argc, argv, "torve", kUsage)) return 0;
    // If this call returns, control reaches the end of main, which in C++ means exit status 0.
    torve::start_editor(argc, argv);
}
