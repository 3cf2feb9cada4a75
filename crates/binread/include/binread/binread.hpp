/// @file
/// Everything binread offers, in one include: byte readers, field and record
/// reads, and their errors.
#pragma once

#include <binread/error.hpp>
#include <binread/io_error.hpp>
#include <binread/read.hpp>
#include <binread/reader.hpp>
