// The run configuration from the command line and the environment.
#pragma once

#include "formatter.hpp"

#include <check_runner/options.hpp>
