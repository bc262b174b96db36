// Beast and Asio are compiled once, here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
