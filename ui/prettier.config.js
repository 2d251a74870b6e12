// The pages' format (this folder and the installer's page in setup/ui): the code's own
// habits, single quotes and lines of up to 120 columns.
export default {
  singleQuote: true,
  printWidth: 120,
  plugins: ['prettier-plugin-svelte'],
};
