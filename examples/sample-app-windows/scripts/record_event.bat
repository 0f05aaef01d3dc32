@echo off
rem Notes each lifecycle event in hooks.log.
call "%~dp0record.cmd" "deployment %DEPLOYMENT_ID% of %APPLICATION_NAME%"
