#include "engine/tests/test_util.h"
