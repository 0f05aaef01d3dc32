@echo off
rem Publishes a status page for the freshly installed version.
call "%~dp0common.cmd"
set "page=%TARGET%\status.html"
set "version=unknown"
if exist "%TARGET%\site\VERSION" set /p version=<"%TARGET%\site\VERSION"
>"%page%" echo ^<!doctype html^>
rem With delayed expansion, special characters in the names are printed, not run.
setlocal EnableDelayedExpansion
>>"!page!" echo ^<html^>^<head^>^<title^>!APPLICATION_NAME! status^</title^>^</head^>
>>"!page!" echo ^<body^>
>>"!page!" echo ^<h1^>!APPLICATION_NAME!^</h1^>
>>"!page!" echo ^<p id="state"^>running^</p^>
>>"!page!" echo ^<p^>Version !version!, deployment !DEPLOYMENT_ID! in group !DEPLOYMENT_GROUP_NAME!.^</p^>
>>"!page!" echo ^</body^>^</html^>
endlocal
call "%~dp0record.cmd" "status page written"
