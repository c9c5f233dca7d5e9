// Programs compiled by trvc and run on the macro machine.
#include <gtest/gtest.h>
