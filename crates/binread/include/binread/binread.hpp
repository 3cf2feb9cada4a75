#pragma once

#include <binread/error.hpp>
#include <binread/io_error.hpp>
#include <binread/read.hpp>
#include <binread/reader.hpp>
