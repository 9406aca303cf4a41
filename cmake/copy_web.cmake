# Lays out the page in the program folder: the page's own files from SRC, and the libraries it
# loads, taken from SRC/node_modules (installed by `npm ci` from the lockfile), under vendor/.
#   cmake -DSRC=<web source folder> -DDST=<program folder>/web -P copy_web.cmake
file(MAKE_DIRECTORY ${DST}/vendor)
file(GLOB items LIST_DIRECTORIES true RELATIVE ${SRC} ${SRC}/*)
foreach(item ${items})
  if(item STREQUAL "node_modules" OR item MATCHES "^package(-lock)?\\.json$")
    continue()
  endif()
  file(COPY ${SRC}/${item} DESTINATION ${DST})
endforeach()

set(vendored
  "marked/lib/marked.umd.js=marked.umd.js"
  "marked/LICENSE=marked.LICENSE"
  "dompurify/dist/purify.min.js=purify.min.js"
  "dompurify/LICENSE=dompurify.LICENSE")
foreach(pair ${vendored})
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 from)
  list(GET parts 1 to)
  if(EXISTS ${SRC}/node_modules/${from})
    configure_file(${SRC}/node_modules/${from} ${DST}/vendor/${to} COPYONLY)
  else()
    message(WARNING "web/node_modules/${from} is missing: run `npm ci` in web/ "
                    "(assistant messages are shown as plain text without it)")
  endif()
endforeach()
