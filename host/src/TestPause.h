// Chosen moments at which the program stops itself (SIGSTOP), for the tests that
// interrupt or kill a run there. QZSERVICE_TEST_PAUSE_AT names the moment:
//   N          after the analysis walk's Nth step
//   placing    once the walk has ended, before the new catalogue is sealed and put in
//              place
//   sealed     once the new catalogue is sealed, before it is put in place
//   bytes:N    in the middle of a read, once the tape has delivered N bytes in all
// Unset (as always outside those tests) nothing stops.
#pragma once

#include <memory>

#include "mfc/WinTypes.h"

class CTapeDrive;

namespace qzhost {

class TestPause {
public:
    static const TestPause& Get();

    void AfterStep(ULONGLONG steps) const;
    void BeforePlacing() const;
    void AfterSealing() const;
    // The drive itself, or with bytes:N one that stops once N bytes are delivered.
    std::shared_ptr<CTapeDrive> Watch(std::shared_ptr<CTapeDrive> drive) const;

private:
    TestPause();

    long m_step = -1;
    bool m_placing = false;
    bool m_sealed = false;
    ULONGLONG m_bytes = 0;
};

}  // namespace qzhost
