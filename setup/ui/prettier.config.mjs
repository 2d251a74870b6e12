// The installer's page is formatted as the main page (built with that folder's toolchain).
export { default } from '../../ui/prettier.config.js';
