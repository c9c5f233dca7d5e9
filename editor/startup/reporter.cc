#include "editor/startup/messages.h"
