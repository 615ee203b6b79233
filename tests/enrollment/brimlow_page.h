// A bank's page in the test host (tests/nphost) for the enrolment tests:
// the plug-in's test flavour with the test PKI's chains
// (brimlow_testchains.dll beside the test program) loaded, one instance
// and its script object as variable b (see tests/nphost/host_page.h).
// Header-only, Windows tests.
#pragma once

#include "tests/nphost/host_page.h"

namespace brimlowtest {

using hostpage::Out;
using hostpage::OutDir;
using hostpage::ReadFile;
using hostpage::Wide;

class Page : public hostpage::Page {
public:
    Page() : hostpage::Page("brimlow_testchains.dll", "application/Brimlow.x86", "b") {}
};

}  // namespace brimlowtest
