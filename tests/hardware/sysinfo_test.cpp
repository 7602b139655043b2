// The system-information readers on fixture trees: the shared disk list and the display adapters.

#include "platform/sysinfo.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quillark {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QUILLARK_SOURCE_DIR) / "tests/hardware/fixtures";

TEST(DiskList, OneEntryPerBlockDeviceWithKindAndRemovableFlag) {
  const fs::path root = kFixtures / "nvidia_desktop";
  std::vector<fs::path> asked;
  const std::vector<DiskEntry> disks = read_disks(root, [&](const fs::path& folder) {
    asked.push_back(folder);
    return std::optional<VolumeSpace>(VolumeSpace{1000, asked.size() == 2 ? 0u : 10u});
  });
  struct Expected {
    const char* mount;
    const char* device;
    DiskKind kind;
    bool removable;
  };
  // proc, sysfs, tmpfs and overlay are no volumes; the second mount of /dev/sda1 is the same volume;
  // "\040" in mountinfo is a blank.
  const Expected expected[] = {
      {"/", "259:2", DiskKind::Ssd, false},
      {"/boot/efi", "259:1", DiskKind::Ssd, false},
      {"/mnt/data", "8:1", DiskKind::Hdd, false},
      {"/media/user/USB STICK", "8:17", DiskKind::Hdd, true},
  };
  ASSERT_EQ(disks.size(), std::size(expected));
  for (std::size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(disks[i].mount, expected[i].mount);
    EXPECT_EQ(disks[i].device, expected[i].device);
    EXPECT_EQ(disks[i].kind, expected[i].kind) << disks[i].mount;
    EXPECT_EQ(disks[i].removable, expected[i].removable) << disks[i].mount;
    EXPECT_EQ(disks[i].total_bytes, 1000u);
  }
  EXPECT_EQ(disks[1].free_bytes, 0u);
  EXPECT_EQ(disks[0].free_bytes, 10u);
}

TEST(DiskList, SkipsFileMountsAndUnreadableVolumesAndFindsDevicesByName) {
  // intel_arc: /etc/hosts is a file bind-mounted from a volume that has no other mount.
  std::vector<DiskEntry> disks = read_disks(kFixtures / "intel_arc", [](const fs::path& folder) {
    if (folder.filename() == "data") return std::optional<VolumeSpace>();
    return std::optional<VolumeSpace>(VolumeSpace{1, 1});
  });
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].mount, "/");
  EXPECT_EQ(disks[1].mount, "/media/usb");
  EXPECT_TRUE(disks[1].removable);

  // amd_laptop: btrfs mounts carry an anonymous device number; the source's name finds the disk, and
  // the second subvolume of the same device is not listed again.
  disks = read_disks(kFixtures / "amd_laptop", [](const fs::path&) {
    return std::optional<VolumeSpace>(VolumeSpace{1, 1});
  });
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].mount, "/");
  EXPECT_EQ(disks[0].kind, DiskKind::Ssd);
  EXPECT_EQ(disks[1].mount, "/boot");
}

TEST(DiskList, ThisMachine) {
  // The real root: every listed volume is a folder with a size, and the statvfs figures are sane.
  for (const DiskEntry& disk : read_disks("/")) {
    EXPECT_TRUE(fs::is_directory(disk.mount)) << disk.mount;
    EXPECT_LE(disk.free_bytes, disk.total_bytes) << disk.mount;
  }
}

TEST(DisplayAdapters, NamesFromVulkanElsePciDatabase) {
  const testing::TempDir temp;
  const fs::path& root = temp.path();
  const fs::path dev = root / "sys/bus/pci/devices/0000:01:00.0";
  const fs::path dev2 = root / "sys/bus/pci/devices/0000:02:00.0";
  for (const fs::path& d : {dev, dev2}) {
    fs::create_directories(d);
    std::ofstream(d / "class") << "0x030000\n";
    std::ofstream(d / "vendor") << "0x1002\n";
  }
  std::ofstream(dev / "device") << "0x744c\n";
  std::ofstream(dev2 / "device") << "0x73ff\n";
  std::ofstream(dev / "mem_info_vram_total") << "25753026560\n";
  fs::create_directories(root / "usr/share/misc");
  std::ofstream(root / "usr/share/misc/pci.ids")
      << "# comment\n1000  Broadcom\n\t0001  Thing\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
         "\t73ff  Navi 23 [Radeon RX 6600/6600 XT/6600M]\n\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
         "\t\t1002 0e3b  Sub\n1022  Advanced Micro Devices, Inc. [AMD]\n";

  const std::string summary =
      "Devices:\n========\nGPU0:\n\tvendorID = 0x1002\n\tdeviceID = 0x744c\n"
      "\tdeviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n\tdeviceName = AMD Radeon RX 7900 XTX (RADV NAVI31)\n"
      "\tdriverInfo = Mesa 23.3.5\nGPU1:\n\tvendorID = 0x10005\n\tdeviceID = 0x0000\n"
      "\tdeviceType = PHYSICAL_DEVICE_TYPE_CPU\n\tdeviceName = llvmpipe (LLVM 15.0.6, 256 bits)\n";
  const std::vector<DisplayAdapter> adapters =
      read_display_adapters(root, [&](const std::string& program, const std::vector<std::string>& args) {
        EXPECT_EQ(program, "vulkaninfo");
        EXPECT_EQ(args, std::vector<std::string>{"--summary"});
        return std::optional<std::string>(summary);
      });
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].name, "AMD Radeon RX 7900 XTX (RADV NAVI31)");
  EXPECT_EQ(adapters[0].driver, "Mesa 23.3.5");
  EXPECT_EQ(adapters[0].matching_id, "PCI\\VEN_1002&DEV_744C");
  EXPECT_EQ(adapters[0].vram, 25753026560u);
  EXPECT_EQ(adapters[1].name, "Advanced Micro Devices, Inc. [AMD/ATI] Radeon RX 6600/6600 XT/6600M");
  EXPECT_EQ(adapters[1].vram, 0u);

  // No vulkaninfo and no database entry: the identifier names the adapter.
  fs::remove(root / "usr/share/misc/pci.ids");
  const std::vector<DisplayAdapter> bare = read_display_adapters(root, nullptr);
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[1].name, "PCI\\VEN_1002&DEV_73FF");
}

TEST(CpuAndMemory, FixtureReaders) {
  const fs::path root = kFixtures / "intel_arc";
  EXPECT_EQ(read_cpu_brands(root).size(), 6u);
  EXPECT_EQ(read_physical_cores(root), 4u);  // cpu6 is offline and has no topology
  const std::optional<MemoryTotals> memory = read_memory_totals(root);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 32768000ull * 1024);
  EXPECT_EQ(memory->available_bytes, 30000000ull * 1024);
  const std::optional<std::vector<MemoryModule>> modules = read_memory_modules(root);
  ASSERT_TRUE(modules);
  ASSERT_EQ(modules->size(), 4u);
  EXPECT_EQ((*modules)[0].smbios_type, 26u);
  EXPECT_EQ((*modules)[0].configured_speed_mts, 3200u);
  EXPECT_EQ((*modules)[0].speed_mts, 3600u);
  // Only populated slots count.
  EXPECT_EQ(read_memory_modules(kFixtures / "nvidia_desktop")->size(), 2u);
  EXPECT_EQ(read_memory_modules("/nonexistent-root"), std::nullopt);
}

}  // namespace
}  // namespace quillark
