#include "lib/dos/dos.h"
