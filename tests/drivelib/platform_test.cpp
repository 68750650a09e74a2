#include "platform/linux_sgio.h"
#include "platform/platform.h"
#include "platform/simulated.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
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
    std::unique_ptr<Backend> previous = installBackend(std::move(sim));
    EXPECT_EQ(&activeBackend(), raw);

    // Threads that pick up the backend at once all see the same one.
    std::vector<std::thread> threads;
    std::vector<Backend*> seen(4, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &activeBackend(); });
    for (auto& t : threads) t.join();
    for (Backend* b : seen) EXPECT_EQ(b, raw);

    std::unique_ptr<Backend> back = installBackend(std::move(previous));
    EXPECT_EQ(back.get(), raw);
}

TEST(Platform, EnvironmentChoosesTheBackendAtFirstUse)
{
    std::unique_ptr<Backend> saved = installBackend(nullptr);   // back to "not chosen yet"

    const std::string dir = ::testing::TempDir() + "cvflash_env_drives_" + std::to_string(::getpid());
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
    std::ofstream(dir + "/PHYSICALDRIVE4") << "model = ENV DRIVE\n";
    ASSERT_EQ(setenv("CVFLASH_SIMULATED_DRIVES", dir.c_str(), 1), 0);
    auto* sim = dynamic_cast<SimulatedBackend*>(&activeBackend());
    ASSERT_NE(sim, nullptr);
    EXPECT_TRUE(sim->hasDrive(4));
    char path[64];
    activeBackend().physicalDrivePath(4, path, sizeof path);
    EXPECT_STREQ(path, "\\\\.\\PHYSICALDRIVE4");
    // Nothing in the application reads the command log, so this backend keeps none.
    const DeviceHandle h = sim->openDevice(path);
    ASSERT_NE(h, InvalidDeviceHandle);
    std::vector<uint8_t> identify(512);
    AtaRequest r;
    r.registers.command = 0xEC;
    r.direction = Direction::In;
    r.data = identify.data();
    r.length = 512;
    EXPECT_EQ(sim->sendAta(h, r, nullptr, 0), 0u);
    sim->closeDevice(h);
    EXPECT_TRUE(sim->events().empty());

    // Without the variable: real drives (nothing is sent here).
    installBackend(nullptr);
    ASSERT_EQ(unsetenv("CVFLASH_SIMULATED_DRIVES"), 0);
    EXPECT_NE(dynamic_cast<LinuxSgioBackend*>(&activeBackend()), nullptr);
    activeBackend().physicalDrivePath(4, path, sizeof path);
    EXPECT_STREQ(path, "/dev/sde");

    installBackend(std::move(saved));
    std::system(("rm -rf " + dir).c_str());
}
