// The kernel tests run on a private prefix whose machine has 4 MB and a 4 MB paging file, so that
// filling it is quick.
#pragma once

#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <memory>

class KernelEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_prefix = std::make_unique<win16::testing::TempPrefix>();
        m_prefix->write_file(m_prefix->path() / "SYSTEM.INI",
                             "[boot]\r\nmode=enhanced\r\n[386Enh]\r\nMemoryKB=4096\r\nMaxPagingFileSize=4096\r\n");
    }
    void TearDown() override { m_prefix.reset(); }

private:
    std::unique_ptr<win16::testing::TempPrefix> m_prefix;
};
