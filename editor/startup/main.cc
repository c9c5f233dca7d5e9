// The editor's entry.
#include "editor/startup/startup.h"

int main(int argc, char** argv) { torve::start_editor(argc, argv); }
