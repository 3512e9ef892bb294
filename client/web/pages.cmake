# The client's compiled-in pages: its own files below client/web/client
# (stored as they are), and the shared libraries and fonts below "web/"
# (stored gzip-compressed). The fonts are Open Sans of the system
# (Debian package fonts-open-sans) under the names the pages use.
set(ORDALIS_WEB_STAGING ${PROJECT_BINARY_DIR}/client_web)
file(GLOB_RECURSE web_shared RELATIVE ${PROJECT_SOURCE_DIR}/client/web/web CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/client/web/web/*)
foreach(f ${web_shared})
  configure_file(${PROJECT_SOURCE_DIR}/client/web/web/${f} ${ORDALIS_WEB_STAGING}/${f} COPYONLY)
endforeach()
set(ORDALIS_FONT_DIR /usr/share/fonts/truetype/open-sans)
foreach(pair "OpenSans-Regular.ttf:titilliumweb-regular.ttf" "OpenSans-Bold.ttf:titilliumweb-bold.ttf")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(EXISTS ${ORDALIS_FONT_DIR}/${from})
    configure_file(${ORDALIS_FONT_DIR}/${from} ${ORDALIS_WEB_STAGING}/fonts/${to} COPYONLY)
  else()
    message(WARNING "${ORDALIS_FONT_DIR}/${from} is missing (Debian package fonts-open-sans); the pages use the browser's font")
  endif()
endforeach()

add_library(ordalis_client_pages OBJECT)
target_link_libraries(ordalis_client_pages PRIVATE ordalis_webserver)
ordalis_compiled_files(ordalis_client_pages ${PROJECT_SOURCE_DIR}/client/web/client)
add_library(ordalis_client_web OBJECT)
target_link_libraries(ordalis_client_web PRIVATE ordalis_webserver)
ordalis_compiled_files(ordalis_client_web ${ORDALIS_WEB_STAGING} PREFIX web GZIP js css ttf VALUE 1024)
target_sources(ordalis PRIVATE $<TARGET_OBJECTS:ordalis_client_pages> $<TARGET_OBJECTS:ordalis_client_web>)
