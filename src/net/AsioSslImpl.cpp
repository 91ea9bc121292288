// Asio's TLS layer, built once like the rest of Asio (see AsioImpl.cpp).
#include <boost/asio/ssl/impl/src.hpp>
