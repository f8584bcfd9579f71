# Copies data/languages/*.json and data/assets/* into the launcher folder.
file(GLOB _langs ${SRC}/languages/*.json)
if(_langs)
  file(COPY ${_langs} DESTINATION ${DST}/languages)
endif()
file(GLOB _assets LIST_DIRECTORIES false ${SRC}/assets/*)
if(_assets)
  file(COPY ${_assets} DESTINATION ${DST}/assets)
endif()
