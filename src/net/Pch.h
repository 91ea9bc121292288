// Precompiled header of the core library: the heavy third-party headers.
#pragma once
#include "net/runtime/FrameRecycler.h"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
