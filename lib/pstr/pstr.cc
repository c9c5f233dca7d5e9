#include "lib/pstr/pstr.h"
