# npm's settings for every npm and npx the scripts run (sourced by setup.sh, build.sh and test.sh):
# its download cache and logs are kept in the tools folder, not in ~/.npm, and it asks the registry
# nothing a step does not need (whether npm is current, funding, an audit). As npm_config_*
# variables they reach every npm below, `npm run` and npx included, and count before the user's
# ~/.npmrc for these keys alone (a registry or proxy set there is still used).
npm_settings_dir=${VORLUNE_TOOLS:-$HOME/.cache/vorlune-tools}/npm
export npm_config_cache=$npm_settings_dir npm_config_logs_dir=$npm_settings_dir/_logs
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
unset npm_settings_dir
