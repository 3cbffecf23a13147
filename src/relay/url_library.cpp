// Boost.URL's own definitions, compiled once for the relay client.
#include <boost/url/src.hpp>
