// The file tools' rows, in the catalogue's order.
#include "tavro_agent/tools/files.h"

#include "tavro_agent/tools/files_fs.h"

namespace tavro_agent::tools {
namespace {

// A path refused before anything was done is the tool's failure, returned like the others.
std::vector<ToolRow> returning_path_errors(std::vector<ToolRow> rows) {
  // Each row's runner is rebuilt in place: the old runner moves into the new lambda's capture, and
  // the row's other fields stay as they were.
  for (auto& row : rows) {
    // Only PathError becomes a failure result here; any other exception leaves the wrapper and
    // reaches whoever called the runner.
    row.runner = [run = std::move(row.runner)](const Json& args) {
      try {
        return run(args);
      } catch (const files_detail::PathError& e) {
        // The exception's text is already the full message, for example the refusal of a path
        // holding a NUL character, so it is returned without change.
        return failure(e.what());
      }
    };
  }
  return rows;
}

}  // namespace

// Only the row's runner is wrapped, so each row keeps its name, flag, description and parameter
// list.
std::vector<ToolRow> file_tool_rows(base::Os) {
  // Thirteen rows in catalogue order. The flag is false for the six tools that only read and true
  // for the seven that create, change, move or delete. Every parameter is optional with a default,
  // so read_file called with no arguments gets path "", offset 0 and max_lines 2000.
  return returning_path_errors({
      tool_row("read_file", false,
               "Leer el contenido de un fichero (opcionalmente una ventana de lineas)", read_file,
               {optional("path", ""), optional("offset", 0), optional("max_lines", 2000)}),
      tool_row("path_info", false, "Comprobar si una ruta existe y su tipo/tamano/fecha",
               path_info, {optional("path", "")}),
      tool_row("list_directory", false, "Listar el contenido de un directorio (no recursivo)",
               list_directory, {optional("path", "."), optional("show_hidden", false)}),
      tool_row("get_current_directory", false, "Ver el directorio de trabajo actual del agente",
               get_current_directory, {}),
      tool_row("find_files", false, "Buscar ficheros por nombre con patron glob (recursivo)",
               find_files,
               {optional("pattern", "*"), optional("path", "."), optional("max_results", 200)}),
      tool_row("search_in_files", false, "Buscar texto (regex) dentro de ficheros, estilo grep",
               search_in_files,
               {optional("pattern", ""), optional("path", "."), optional("glob", "*"),
                optional("ignore_case", false), optional("max_results", 100)}),
      tool_row("write_file", true, "Crear o sobrescribir un fichero con contenido de texto",
               write_file,
               {optional("path", ""), optional("content", ""), optional("overwrite", true)}),
      tool_row("edit_file", true, "Editar un fichero reemplazando un fragmento exacto de texto",
               edit_file,
               {optional("path", ""), optional("old_string", ""), optional("new_string", ""),
                optional("replace_all", false)}),
      tool_row("append_to_file", true, "Anadir texto al final de un fichero", append_to_file,
               {optional("path", ""), optional("content", "")}),
      tool_row("make_directory", true, "Crear un directorio (y sus padres)", make_directory,
               {optional("path", "")}),
      tool_row("move_path", true, "Mover o renombrar un fichero o directorio", move_path,
               {optional("src", ""), optional("dst", "")}),
      tool_row("copy_path", true, "Copiar un fichero o arbol de directorios", copy_path,
               {optional("src", ""), optional("dst", "")}),
      tool_row("delete_path", true, "Borrar un fichero o directorio (destructivo)", delete_path,
               {optional("path", ""), optional("recursive", false)}),
  });
}

// The group holds the function itself, not a built list, so the rows are produced each time that
// function is called with an Os value.
ToolGroup files_group() { return ToolGroup{"files", file_tool_rows}; }

}  // namespace tavro_agent::tools
