// The whole public interface of the package library.
#pragma once

#include "zarn_package/debug.hpp"
#include "zarn_package/digest.hpp"
#include "zarn_package/error.hpp"
#include "zarn_package/events.hpp"
#include "zarn_package/model.hpp"
#include "zarn_package/profile.hpp"
#include "zarn_package/rules.hpp"
