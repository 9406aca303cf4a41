// Text that Windows programs write into pipes and files, as captured bytes: Spanish Windows
// writes console output in code page 850, sfc.exe in UTF-16LE.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::tools::util {
namespace {

using namespace std::string_view_literals;

TEST(WindowsOutput, DecodesCapturedBytesOfSpanishWindows) {
  struct Case {
    const char* what;
    std::string_view bytes;
    unsigned code_page;
    std::string text;
  } cases[] = {
      {"ipconfig, 850",
       "Configuraci\xA2n IP de Windows\r\n\r\n   Sufijo DNS espec\xA1"
       "fico para la conexi\xA2n. . :\r\n"sv,
       850, "Configuración IP de Windows\n\n   Sufijo DNS específico para la conexión. . :\n"},
      {"ping, 850",
       "Estad\xA1sticas de ping para 8.8.8.8:\r\n    M\xA1nimo = 11ms, M\xA0ximo = 13ms\r\n"sv, 850,
       "Estadísticas de ping para 8.8.8.8:\n    Mínimo = 11ms, Máximo = 13ms\n"},
      {"net use, 850",
       "El nombre de usuario o la contrase\xA4"
       "a no son v\xA0lidos.\r\n"sv,
       850, "El nombre de usuario o la contraseña no son válidos.\n"},
      {"DISM, 850",
       "\xA8"
       "Desea reiniciar el equipo ahora? (S/N) \xAD"
       "Listo!"sv,
       850, "¿Desea reiniciar el equipo ahora? (S/N) ¡Listo!"},
      {"capitals and diaeresis, 850",
       "INFORMACI\xE0N \xB5REA \x90XITO \xD6NDICE \xE9LTIMO \xA5"
       "AND\xE9 ping\x81ino"sv,
       850, "INFORMACIÓN ÁREA ÉXITO ÍNDICE ÚLTIMO ÑANDÚ pingüino"},
      {"the same byte in 437", "\xB5rea \xA2"sv, 437, "╡rea ó"},
      {"the same byte in 1252", "\xB5rea configuraci\xF3n"sv, 1252, "µrea configuración"},
      {"a code page without a table", "configuraci\xA2n"sv, 932, "configuraci\xEF\xBF\xBDn"},
      // sfc.exe: UTF-16LE without a byte-order mark, lines ending in CR CR LF.
      {"sfc, UTF-16LE",
       "P\0r\0o\0t\0e\0c\0c\0i\0\xF3\0n\0 \0d\0e\0 \0r\0e\0c\0u\0r\0s\0o\0s\0\r\0\r\0\n\0"
       "1\0\x30\0\x30\0%\0\r\0\r\0\n\0"sv,
       850, "Protección de recursos\n100%\n"},
      {"UTF-16LE with its mark, a pair, a lone half, a cut unit",
       "\xFF\xFE\xD1\0u\0"
       "\x3D\xD8\x00\xDE"
       "\x00\xD8"
       "x\0y"sv,
       850, "Ñu😀\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"UTF-8 is kept", "configuraci\xC3\xB3n \xE2\x82\xAC\r\n"sv, 850, "configuración €\n"},
      {"UTF-8 without its mark", "\xEF\xBB\xBFhola\r\n"sv, 850, "hola\n"},
      {"ASCII", "ok\r\n"sv, 850, "ok\n"},
      {"nothing", ""sv, 850, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_windows_output(c.bytes, c.code_page), c.text) << c.what;
  }
}

// The runner decodes this way only what a Windows program wrote; elsewhere output stays
// UTF-8 with U+FFFD for bad bytes.
TEST(WindowsOutput, TheRunnerAppliesItOnWindowsOnly) {
  const std::vector<std::string> argv{"/usr/bin/printf", "Configuraci\\242n\\r\\n"};
  EXPECT_EQ(run_cmd(argv, 5).out, "Configuraci\xEF\xBF\xBDn\n");
  base::ScopedPlatformForTesting win(base::Os::Windows);
  EXPECT_EQ(run_cmd(argv, 5).out, "Configuración\n");
}

}  // namespace
}  // namespace tavro_agent::tools::util
