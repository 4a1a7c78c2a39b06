// Boost.JSON's compiled part, for builds that cannot link the system's prebuilt library
// (see dependencies_from_source.cmake).
#include <boost/json/src.hpp>
