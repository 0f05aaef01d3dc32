@echo off
rem Fails the deployment unless the status page says the application is running and the installed
rem site is complete.
call "%~dp0common.cmd"
find "<p id=""state"">running</p>" "%TARGET%\status.html" >nul
if errorlevel 1 (
  echo status page not running 1>&2
  exit /b 1
)
if not exist "%TARGET%\site\index.html" (
  echo site\index.html missing 1>&2
  exit /b 1
)
call "%~dp0record.cmd" "validated"
echo sample application is running
