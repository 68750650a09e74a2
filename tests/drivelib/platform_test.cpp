/*
 * Tests the platform layer: installing and choosing the active backend, splitting pauses into
 * stretches that consult the thread's stop check, and picking the simulated clock. Some tests
 * reset the backend to not chosen with cvtest::BackendScope(nullptr). The next activeBackend()
 * call then chooses from CVFLASH_SIMULATED_DRIVES and CVFLASH_SIMULATED_CLOCK, so those variables
 * are set after the reset and before that first call. The same tests unset them at the end, so
 * later choices fall back to real drives.
 */
#include "ata/ata_codes.h"
#include "platform/linux_sgio.h"
#include "platform/platform.h"
#include "platform/simulated.h"
#include "support/scratch_dir.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace cvplatform;

TEST(Platform, InstalledBackendIsTheActiveOneUntilReplaced)
{
    auto sim = std::make_unique<SimulatedBackend>();
    SimulatedBackend* raw = sim.get();
    // installBackend hands back the backend it replaces, which is kept and reinstalled at the end.
    std::unique_ptr<Backend> previous = installBackend(std::move(sim));
    EXPECT_EQ(&activeBackend(), raw);

    // Threads that pick up the backend at once all see the same one.
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and all are joined before the slots are read, so the
    // check needs no locking.
    std::vector<Backend*> seen(4, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &activeBackend(); });
    for (auto& t : threads) t.join();
    for (Backend* b : seen) EXPECT_EQ(b, raw);

    // The backend returned here is the simulated one, which shows that replacing a backend gives
    // ownership of the old one back to the caller.
    std::unique_ptr<Backend> back = installBackend(std::move(previous));
    EXPECT_EQ(back.get(), raw);
}

TEST(Platform, EnvironmentChoosesTheBackendAtFirstUse)
{
    cvtest::BackendScope notChosenYet(nullptr);  // back to "not chosen yet"

    const cvtest::ScratchDirectory scratch("env-drives");
    const std::string& dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    // The file name gives the drive number, so this file makes drive 4 exist.
    std::ofstream(dir + "/PHYSICALDRIVE4") << "model = ENV DRIVE\n";
    ASSERT_EQ(setenv("CVFLASH_SIMULATED_DRIVES", dir.c_str(), 1), 0);
    auto* sim = dynamic_cast<SimulatedBackend*>(&activeBackend());
    ASSERT_NE(sim, nullptr);
    EXPECT_TRUE(sim->hasDrive(4));
    char path[64];
    activeBackend().physicalDrivePath(4, path, sizeof path);
    // The simulated backend uses Windows-style device paths, and openDevice below accepts the same
    // form.
    EXPECT_STREQ(path, "\\\\.\\PHYSICALDRIVE4");
    // Nothing in the application reads the command log, so this backend keeps none.
    const DeviceHandle h = sim->openDevice(path);
    ASSERT_NE(h, InvalidDeviceHandle);
    std::vector<uint8_t> identify(512);
    AtaRequest r;
    r.registers.command = AtaIdentifyDevice;
    r.direction = Direction::In;
    r.data = identify.data();
    r.length = 512;
    // IDENTIFY DEVICE reads 512 bytes into the buffer, and a result of zero is expected.
    EXPECT_EQ(sim->sendAta(h, r, nullptr, 0), 0u);
    sim->closeDevice(h);
    EXPECT_TRUE(sim->events().empty());

    // Without the variable: real drives (nothing is sent here).
    installBackend(nullptr);
    ASSERT_EQ(unsetenv("CVFLASH_SIMULATED_DRIVES"), 0);
    EXPECT_NE(dynamic_cast<LinuxSgioBackend*>(&activeBackend()), nullptr);
    activeBackend().physicalDrivePath(4, path, sizeof path);
    // Drive numbers map to letters from a, so 4 gives a+4, which is e.
    EXPECT_STREQ(path, "/dev/sde");
}

// --- Stopping pauses -----------------------------------------------------------------------------

struct SliceCase {
    const char* name;
    uint32_t milliseconds;
    int stopAtAsk;  // the stop check answers true from this ask on; 0: never
    bool checkInstalled;
    bool nullScopeInside;  // a null check covers the wait (nothing may stop it)
    std::vector<uint32_t> waited;  // the stretches handed to the wait
    bool stopped;
};

class WaitInSlices : public ::testing::TestWithParam<SliceCase> {};

TEST_P(WaitInSlices, AsksTheStopCheckBetweenShortStretches)
{
    const SliceCase& c = GetParam();
    struct Asks {
        int count = 0;
        int stopAt = 0;
    } asks;
    asks.stopAt = c.stopAtAsk;
    auto check = [](void* context) {
        auto* a = static_cast<Asks*>(context);
        ++a->count;
        // Returns true on the stopAt-th ask and every ask after it, for example from the third ask
        // on when stopAt is 3.
        return a->stopAt > 0 && a->count >= a->stopAt;
    };
    std::vector<uint32_t> waited;
    // Records each stretch instead of sleeping, so the cases run at once.
    auto wait = [&waited](uint32_t ms) { waited.push_back(ms); };

    bool stopped = false;
    if (!c.checkInstalled) {
        stopped = waitInSlices(c.milliseconds, wait);
    } else {
        StopCheckScope scope(check, &asks);
        if (c.nullScopeInside) {
            // The null scope hides the outer check, so it is never asked and asks.count stays
            // zero.
            StopCheckScope unstoppable(nullptr, nullptr);
            EXPECT_FALSE(stopRequested());
            stopped = waitInSlices(c.milliseconds, wait);
        } else {
            stopped = waitInSlices(c.milliseconds, wait);
        }
    }
    EXPECT_EQ(waited, c.waited);
    EXPECT_EQ(stopped, c.stopped);
    if (c.nullScopeInside) {
        EXPECT_EQ(asks.count, 0);
    }
    EXPECT_FALSE(stopRequested());  // every scope has put the thread back as it was
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitInSlices,
    ::testing::Values(SliceCase{"NoCheckOneStretch", 1000, 0, false, false, {1000}, false},
                      SliceCase{
                          "CheckedEveryTenthOfASecond", 250, 0, true, false, {100, 100, 50}, false},
                      SliceCase{"StopInTheThirdStretch", 1000, 3, true, false, {100, 100}, true},
                      SliceCase{"StopAlreadyAsked", 1000, 1, true, false, {}, true},
                      SliceCase{"StopSeenAsThePauseEnds", 200, 3, true, false, {100, 100}, true},
                      SliceCase{"ZeroWithoutStop", 0, 0, true, false, {}, false},
                      SliceCase{"NullCheckCannotBeStopped", 1000, 1, true, true, {1000}, false}),
    [](const auto& info) { return info.param.name; });

TEST(StopCheck, BelongsToTheThreadThatInstalledIt)
{
    auto always = [](void*) { return true; };
    StopCheckScope scope(always, nullptr);
    EXPECT_TRUE(stopRequested());
    bool otherThread = true;
    // The new thread has no scope installed, so it sees no stop even though this thread would be
    // stopped.
    std::thread([&otherThread] { otherThread = stopRequested(); }).join();
    EXPECT_FALSE(otherThread);
}

// Real-time simulated pauses follow the same rule: a stop asked before the pause means no wait
// at all (nothing sleeps here), and the pause is still logged as asked for.
TEST(StopCheck, RealTimeSimulatedPauseEndsAtAStop)
{
    SimulatedBackend sim;
    EXPECT_FALSE(sim.realTimePauses());  // tests keep the virtual clock
    sim.setRealTimePauses(true);
    EXPECT_TRUE(sim.realTimePauses());
    auto always = [](void*) { return true; };
    StopCheckScope scope(always, nullptr);
    // True means the pause was stopped: the virtual clock does not advance, but the full requested
    // length is still recorded.
    EXPECT_TRUE(sim.pause(60000));
    EXPECT_EQ(sim.virtualTimeMs(), 0u);
    EXPECT_EQ(sim.pauses(), std::vector<uint32_t>{60000});
}

// --- The clock of simulated drives chosen from the environment -----------------------------------

struct ClockCase {
    const char* name;
    const char* value;  // CVFLASH_SIMULATED_CLOCK; nullptr: unset
    bool realTime;
};

class EnvironmentClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(EnvironmentClock, SimulatedDrivesPauseInRealTimeUnlessAskedForTheVirtualClock)
{
    const ClockCase& c = GetParam();
    cvtest::BackendScope notChosenYet(nullptr);
    const cvtest::ScratchDirectory scratch("env-clock");
    const std::string& dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(setenv("CVFLASH_SIMULATED_DRIVES", dir.c_str(), 1), 0);
    if (c.value != nullptr)
        ASSERT_EQ(setenv("CVFLASH_SIMULATED_CLOCK", c.value, 1), 0);
    else
        ASSERT_EQ(unsetenv("CVFLASH_SIMULATED_CLOCK"), 0);

    ::testing::internal::CaptureStderr();
    auto* sim = dynamic_cast<SimulatedBackend*>(&activeBackend());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->realTimePauses(), c.realTime);
    // Only a value outside unset, empty, real and virtual should produce a warning naming the
    // variable.
    const bool known = c.value == nullptr || std::string(c.value).empty() ||
                       std::string(c.value) == "real" || std::string(c.value) == "virtual";
    EXPECT_EQ(err.find("CVFLASH_SIMULATED_CLOCK") != std::string::npos, !known) << err;

    // Both variables are cleared so that later tests choosing from the environment get real drives
    // again.
    ASSERT_EQ(unsetenv("CVFLASH_SIMULATED_DRIVES"), 0);
    ASSERT_EQ(unsetenv("CVFLASH_SIMULATED_CLOCK"), 0);
}

// Only "virtual" selects the virtual clock, and a misspelt value falls back to real time with a
// warning.
INSTANTIATE_TEST_SUITE_P(Values, EnvironmentClock,
                         ::testing::Values(ClockCase{"Unset", nullptr, true},
                                           ClockCase{"Empty", "", true},
                                           ClockCase{"Real", "real", true},
                                           ClockCase{"Virtual", "virtual", false},
                                           ClockCase{"Misspelt", "virtaul", true}),
                         [](const auto& info) { return info.param.name; });
