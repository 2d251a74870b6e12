import './splash.css';
import { startSplash } from './lib/splash-page';

startSplash(document, window.location.hash);
