// The installer's page is linted as the main page (built with that folder's toolchain).
import { pageConfig } from '../../ui/eslint.config.js';

export default pageConfig(import.meta.dirname);
