/*
 * Tests the Linux /proc text parsers on literal inputs: the filesystems list gives the physical
 * filesystem types, which then filter the mounts list, and the meminfo and stat texts give memory
 * totals, busy and total CPU time, and the boot time.
 */
#include <gtest/gtest.h>

#include "tavro_agent/platform/linux/proc_parsers.h"

namespace tavro_agent::platform::linux_proc {
namespace {

TEST(ProcParsers, PhysicalMountsOnly) {
  // Types marked nodev are dropped; the tab-led lines without it are kept.
  const char* filesystems = "nodev\tsysfs\nnodev\tproc\n\text4\nnodev\ttmpfs\n\tvfat\nnodev\tzfs\n";
  auto types = physical_fstypes(filesystems);
  EXPECT_EQ(types, (std::set<std::string>{"ext4", "vfat", "zfs"}));
  const char* mounts =
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"
      "/dev/sdb1 /media/usb\\040disk ext4 rw 0 0\n"
      "none /x ext4 rw 0 0\n"
      "tank/home /home zfs rw 0 0\n";
  // Mounts of non-physical types and the one whose device is "none" are dropped; the rest keep
  // their order, and the \040 escape becomes a space.
  auto parts = physical_mounts(mounts, types);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].device, "/dev/nvme0n1p2");
  EXPECT_EQ(parts[0].mountpoint, "/");
  EXPECT_EQ(parts[1].fstype, "vfat");
  EXPECT_EQ(parts[2].mountpoint, "/media/usb disk");
  EXPECT_EQ(parts[3].device, "tank/home");
}

TEST(ProcParsers, MemoryCpuAndBootTime) {
  auto m = parse_meminfo("MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    4000000 kB\n");
  ASSERT_TRUE(m);
  // meminfo values are in kB, so they are multiplied by 1024.
  EXPECT_EQ(m->total, 16000000ull * 1024);
  // (16000000 - 4000000) / 16000000 is 75 percent used; MemFree plays no part.
  EXPECT_DOUBLE_EQ(m->percent, 75.0);
  // Without MemAvailable there is no result.
  EXPECT_FALSE(parse_meminfo("MemTotal: 10 kB\n"));

  auto cpu = parse_cpu_times("cpu  100 0 50 800 50 0 0 0 30 0\ncpu0 1 2 3 4\nbtime 1700000000\n");
  ASSERT_TRUE(cpu);
  // Busy is user 100 + nice 0 + system 50 = 150; the total of the first eight fields is 1000, with
  // the guest 30 not counted again.
  EXPECT_EQ(cpu->first, 150u);    // idle and iowait are not busy; guest is inside user
  EXPECT_EQ(cpu->second, 1000u);
  EXPECT_EQ(parse_boot_time("cpu 1 2 3 4\nbtime 1700000000\n"), 1700000000.0);
}

}  // namespace
}  // namespace tavro_agent::platform::linux_proc
